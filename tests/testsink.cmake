# The virtual board's display: the test video sink "kmssink" in a plugin
# of its own (never installed, only the tests load it), the helpers that
# keep the system's KMS sink out of the tests' registry, and their tests.

pkg_check_modules(GST_VIDEO REQUIRED IMPORTED_TARGET gstreamer-video-1.0)
pkg_get_variable(Z540_GST_SYSTEM_PLUGIN_DIR gstreamer-1.0 pluginsdir)

add_library(gstz540testsink MODULE
  testsink/testsinkplugin.cpp
  testsink/gsttestsink.cpp testsink/gsttestsink.h
  testsink/gsttestvpudec.cpp testsink/gsttestvpudec.h
  testsink/testsinkrecord.h
)
target_link_libraries(gstz540testsink PRIVATE PkgConfig::GST PkgConfig::GST_VIDEO)
target_compile_definitions(gstz540testsink PRIVATE Z540_VERSION="${Z540_PLUGIN_VERSION}")
# A directory of its own: GStreamer scans plugin directories with all their
# subdirectories, and the tests' build directory holds plugin links.
set_target_properties(gstz540testsink PROPERTIES AUTOMOC OFF
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/testsink-plugin")

# What tests use to start GStreamer (or a daemon) with the test display.
add_library(z540_testsink_support STATIC
  testsink/testsinkrecord.cpp testsink/testsinkrecord.h
  testsink/privateplugins.cpp testsink/privateplugins.h
)
target_include_directories(z540_testsink_support PUBLIC testsink)
target_compile_definitions(z540_testsink_support PRIVATE Z540_GST_SYSTEM_PLUGIN_DIR="${Z540_GST_SYSTEM_PLUGIN_DIR}")
set_target_properties(z540_testsink_support PROPERTIES AUTOMOC OFF)

# A registry of its own: these tests see other plugins than the rest.
add_executable(z540_testsink_tests testsink/test_testsink.cpp)
target_link_libraries(z540_testsink_tests PRIVATE z540_testsink_support PkgConfig::GST GTest::gtest_main)
target_compile_definitions(z540_testsink_tests PRIVATE
  Z540_TEST_SINK_DIR="$<TARGET_FILE_DIR:gstz540testsink>"
  Z540_PLUGIN_DIR="$<TARGET_FILE_DIR:gstz540board>"
  Z540_TEST_SINK_REGISTRY="${CMAKE_BINARY_DIR}/gst-registry-testsink.bin"
  Z540_TEST_DIR="${CMAKE_CURRENT_BINARY_DIR}")
add_dependencies(z540_testsink_tests gstz540testsink gstz540board)
if(Z540_SANITIZE)
  target_compile_definitions(z540_testsink_tests PRIVATE Z540_SANITIZED)
endif()
# One case runs gst-inspect-1.0.
z540_add_gtests(z540_testsink_tests SPAWNS)
