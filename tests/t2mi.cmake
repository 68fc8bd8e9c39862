# The T2-MI decapsulator: core tests on bytes, the "t2mi" element with
# real GStreamer, gst-inspect, the fuzz target and the benchmark.

add_library(z540_t2mi_encapsulator STATIC t2mi/t2miencapsulator.cpp t2mi/t2miencapsulator.h)
target_include_directories(z540_t2mi_encapsulator PUBLIC t2mi)
target_link_libraries(z540_t2mi_encapsulator PUBLIC z540_t2mi)

# Real captures live beside the project, not in it.
set(Z540_FIXTURES_DIR "${CMAKE_SOURCE_DIR}/../shared/fixtures")

add_executable(z540_t2mi_tests t2mi/test_t2mi_core.cpp)
target_link_libraries(z540_t2mi_tests PRIVATE z540_t2mi_encapsulator GTest::gtest_main)
target_compile_definitions(z540_t2mi_tests PRIVATE Z540_FIXTURES_DIR="${Z540_FIXTURES_DIR}")
gtest_discover_tests(z540_t2mi_tests DISCOVERY_TIMEOUT 30)
