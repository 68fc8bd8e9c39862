# The console's decoding and serial framing, as units.

add_executable(z540_console_tests unit/test_consoledecode.cpp unit/test_consoleserial.cpp unit/test_consolesides.cpp
  unit/test_consolesession.cpp unit/test_consoleplot.cpp unit/test_consolegstmessages.cpp
  unit/test_consolejson.cpp)
target_link_libraries(z540_console_tests PRIVATE z540_console_core z540_app z540_tstools GTest::gtest_main util)
target_compile_definitions(z540_console_tests PRIVATE Z540_FIXTURES_DIR="${Z540_FIXTURES_DIR}")
z540_add_gtests(z540_console_tests)

# The decoders read outside input: a fuzz target of their own, the decoding
# compiled into it so that libFuzzer sees its branches.
add_executable(fuzz_consoledecode fuzz/fuzz_consoledecode.cpp ${CMAKE_SOURCE_DIR}/tools/decode.cpp)
target_link_libraries(fuzz_consoledecode PRIVATE z540ctl)
set_target_properties(fuzz_consoledecode PROPERTIES AUTOMOC OFF)
if(Z540_FUZZ)
  target_compile_options(fuzz_consoledecode PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_consoledecode PRIVATE -fsanitize=fuzzer,address,undefined)
else()
  target_sources(fuzz_consoledecode PRIVATE fuzz/replay_main.cpp)
  z540_add_test(fuzz_consoledecode TIMEOUT 120 COMMAND fuzz_consoledecode)
endif()

# The debug port's bytes are outside input too.
add_executable(fuzz_consolesides fuzz/fuzz_consolesides.cpp ${CMAKE_SOURCE_DIR}/tools/sidereports.cpp)
set_target_properties(fuzz_consolesides PROPERTIES AUTOMOC OFF)
if(Z540_FUZZ)
  target_compile_options(fuzz_consolesides PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_consolesides PRIVATE -fsanitize=fuzzer,address,undefined)
else()
  target_sources(fuzz_consolesides PRIVATE fuzz/replay_main.cpp)
  z540_add_test(fuzz_consolesides TIMEOUT 120 COMMAND fuzz_consolesides)
endif()

# The console's usage line names every option its man page describes.
if(NOT CMAKE_CROSSCOMPILING)
  z540_add_test(console_usage_names_every_option COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/console-usage.sh
    $<TARGET_FILE:z540-console> ${CMAKE_SOURCE_DIR}/packaging/z540-console.1.in)
endif()
