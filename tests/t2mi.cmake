# The T2-MI decapsulator: core tests on bytes, the "t2mi" element with
# real GStreamer, gst-inspect, the fuzz target and the benchmark.

add_library(z540_t2mi_encapsulator STATIC t2mi/t2miencapsulator.cpp t2mi/t2miencapsulator.h)
target_include_directories(z540_t2mi_encapsulator PUBLIC t2mi)
target_link_libraries(z540_t2mi_encapsulator PUBLIC z540_t2mi)

# Real captures live beside the project, not in it.
set(Z540_FIXTURES_DIR "${CMAKE_SOURCE_DIR}/../shared/fixtures" CACHE PATH "Directory of the real captured streams")

add_executable(z540_t2mi_tests t2mi/test_t2mi_core.cpp)
target_link_libraries(z540_t2mi_tests PRIVATE z540_t2mi_encapsulator GTest::gtest_main)
target_compile_definitions(z540_t2mi_tests PRIVATE Z540_FIXTURES_DIR="${Z540_FIXTURES_DIR}")
z540_add_gtests(z540_t2mi_tests ARM64 TIMEOUT 300)

# The element tests and gst-inspect use the plugin just built and a private
# registry, never the system's registry file.
set(Z540_GST_REGISTRY "${CMAKE_BINARY_DIR}/gst-registry.bin")
add_executable(z540_t2mi_element_tests t2mi/test_t2mi_element.cpp)
target_link_libraries(z540_t2mi_element_tests PRIVATE z540_t2mi_encapsulator PkgConfig::GST GTest::gtest_main)
target_compile_definitions(z540_t2mi_element_tests PRIVATE
  Z540_PLUGIN_DIR="$<TARGET_FILE_DIR:gstz540board>"
  Z540_GST_REGISTRY="${Z540_GST_REGISTRY}"
  Z540_TEST_DIR="${CMAKE_CURRENT_BINARY_DIR}")
add_dependencies(z540_t2mi_element_tests gstz540board)
if(Z540_SANITIZE)
  target_compile_definitions(z540_t2mi_element_tests PRIVATE Z540_SANITIZED)
endif()
z540_add_gtests(z540_t2mi_element_tests ARM64 TIMEOUT 300)

# gst-inspect-1.0 must find the element and say nothing alarming about it.
# An instrumented plugin cannot load into the uninstrumented tool.
if(Z540_SANITIZE)
  message(STATUS "Z540_SANITIZE is set: the gst-inspect test of t2mi is not run")
else()
z540_add_test(t2mi_gst_inspect SPAWNS COMMAND sh -c
  "out=$(gst-inspect-1.0 t2mi 2>&1) || { echo \"$out\"; exit 1; }; echo \"$out\"; echo \"$out\" | grep -q 'z540board' && ! echo \"$out\" | grep -qE 'WARNING|CRITICAL'"
  ENVIRONMENT "GST_PLUGIN_PATH=$<TARGET_FILE_DIR:gstz540board>" "GST_REGISTRY=${Z540_GST_REGISTRY}")
endif()

# Benchmark, built and run by hand: build/tests/t2mi_throughput
find_package(benchmark REQUIRED)
add_executable(t2mi_throughput bench/t2mi_throughput.cpp)
target_link_libraries(t2mi_throughput PRIVATE z540_t2mi_encapsulator PkgConfig::GST benchmark::benchmark)
target_compile_definitions(t2mi_throughput PRIVATE
  Z540_PLUGIN_DIR="$<TARGET_FILE_DIR:gstz540board>"
  Z540_GST_REGISTRY="${Z540_GST_REGISTRY}"
  Z540_BENCH_DIR="${CMAKE_CURRENT_BINARY_DIR}")
add_dependencies(t2mi_throughput gstz540board)
