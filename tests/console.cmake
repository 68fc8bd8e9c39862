# The console's decoding and serial framing, as units.

add_executable(z540_console_tests unit/test_consoledecode.cpp unit/test_consoleserial.cpp)
target_link_libraries(z540_console_tests PRIVATE z540_console_core z540_tstools GTest::gtest_main util)
target_compile_definitions(z540_console_tests PRIVATE Z540_FIXTURES_DIR="${Z540_FIXTURES_DIR}")
gtest_discover_tests(z540_console_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 60)
