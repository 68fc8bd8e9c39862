# Test-side transport-stream tools: reading sections back, building
# streams by hand, making streams with ffmpeg, looping a stream without a
# break and counting its continuity breaks, and tssend, the UDP/RTP
# sender the end-to-end tests run in the network's namespace. None of it
# uses GStreamer or the daemon's code.

add_library(z540_tstools STATIC
  tstools/continuitycount.cpp tstools/continuitycount.h
  tstools/crc32mpeg.cpp tstools/crc32mpeg.h
  tstools/fifoends.cpp tstools/fifoends.h
  tstools/ffmpegstreams.cpp tstools/ffmpegstreams.h
  tstools/loopedstream.cpp tstools/loopedstream.h
  tstools/pagecache.cpp tstools/pagecache.h
  tstools/sectionfields.cpp tstools/sectionfields.h
  tstools/sectionreader.cpp tstools/sectionreader.h
  tstools/tsbuilder.cpp tstools/tsbuilder.h
  tstools/tspacket.h
)
target_include_directories(z540_tstools PUBLIC tstools)
target_compile_definitions(z540_tstools PRIVATE Z540_TSTOOLS_CACHE_DIR="${CMAKE_CURRENT_BINARY_DIR}/streams")

add_executable(tssend tools/tssend.cpp)
target_link_libraries(tssend PRIVATE z540_tstools)

add_executable(z540_tstools_tests
  unit/test_crc32mpeg.cpp
  unit/test_sectionreader.cpp
  unit/test_ffmpegstreams.cpp
  unit/test_tssend.cpp
  unit/test_loopedstream.cpp
)
target_link_libraries(z540_tstools_tests PRIVATE z540_tstools GTest::gtest_main)
target_compile_definitions(z540_tstools_tests PRIVATE TSSEND_PROGRAM="$<TARGET_FILE:tssend>")
add_dependencies(z540_tstools_tests tssend)
# ffmpeg makes the streams; tssend is run as a program.
z540_add_gtests(z540_tstools_tests SPAWNS TIMEOUT 120)
