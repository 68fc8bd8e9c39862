# The stream measurement: unit tests on bytes, the capture in network
# namespaces, the fuzz target of the analysis and its benchmark.

add_library(z540_streamframes STATIC measure/streamframes.cpp measure/streamframes.h)
target_link_libraries(z540_streamframes PUBLIC PkgConfig::PCAP)

add_executable(z540_measure_tests
  measure/test_packetanalysis.cpp
  measure/test_ethernetmeasurement.cpp
)
target_link_libraries(z540_measure_tests PRIVATE z540_measure z540_streamframes GTest::gtest_main)
z540_add_gtests(z540_measure_tests)

# Benchmark of the per-packet path (built, not run as a test).
find_package(benchmark REQUIRED)
add_executable(bench_measure bench/bench_measure.cpp)
target_link_libraries(bench_measure PRIVATE z540_measure z540_streamframes benchmark::benchmark)

# The capture beside tcpdump on a veth at increasing rates (built, not a
# test; root). pcap_loop is wrapped to count what the measurement sees.
add_executable(capture_rate bench/capture_rate.cpp)
target_link_libraries(capture_rate PRIVATE z540_measure)
target_link_options(capture_rate PRIVATE -Wl,--wrap=pcap_loop -Wl,--wrap=pcap_set_buffer_size)
target_compile_definitions(capture_rate PRIVATE Z540_TSSEND="$<TARGET_FILE:tssend>")
add_dependencies(capture_rate tssend)

# The capture on a veth between two network namespaces (root only).
add_executable(capture_probe measure/capture_probe.cpp)
target_link_libraries(capture_probe PRIVATE z540_measure z540_streamframes)
add_executable(z540_capture_tests measure/test_capture.cpp)
target_compile_definitions(z540_capture_tests PRIVATE Z540_CAPTURE_PROBE="$<TARGET_FILE:capture_probe>")
target_link_libraries(z540_capture_tests PRIVATE GTest::gtest_main)
add_dependencies(z540_capture_tests capture_probe)
z540_add_gtests(z540_capture_tests SPAWNS)
