# The stream measurement: unit tests on bytes, the capture in network
# namespaces, the fuzz target of the analysis and its benchmark.

add_library(z540_streamframes STATIC measure/streamframes.cpp measure/streamframes.h)
target_link_libraries(z540_streamframes PUBLIC PkgConfig::PCAP)

add_executable(z540_measure_tests
  measure/test_packetanalysis.cpp
  measure/test_ethernetmeasurement.cpp
)
target_link_libraries(z540_measure_tests PRIVATE z540_measure z540_streamframes GTest::gtest_main)
gtest_discover_tests(z540_measure_tests DISCOVERY_TIMEOUT 30)
