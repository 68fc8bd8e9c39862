# The controller library z540ctl: on bytes, and on a pty with the test
# playing the board; its command words against the daemon's table.

add_executable(z540ctl_tests unit/test_ctlreplies.cpp unit/test_ctlline.cpp)
target_link_libraries(z540ctl_tests PRIVATE z540ctl z540_app z540_tstools GTest::gtest_main util)
z540_add_gtests(z540ctl_tests)

# Every decoder of the library reads outside input.
z540_fuzz_target(fuzz_controllerreplies ARM64 LIBS z540ctl REPLAY fuzz/replay_main.cpp)
