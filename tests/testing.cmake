# How every test is registered: a time limit on each (a test that waits on
# something that never comes fails after it, not after ctest's 1500 s),
# the label "spawns" on tests that start programs or need the network, and
# the label "arm64" on those the arm64 stage runs under qemu-user
# (scripts/arm64: ctest -L arm64), which must start no program and need no
# network or capture: qemu-user does not emulate those faithfully.

set(Z540_TEST_TIMEOUT 60 CACHE STRING "Default time limit of one test, in seconds")

# The labels of a test from the options SPAWNS and ARM64.
macro(z540_test_labels)
  set(labels "")
  if(ARG_SPAWNS)
    list(APPEND labels spawns)
  endif()
  if(ARG_ARM64)
    list(APPEND labels arm64)
  endif()
endmacro()

# z540_add_gtests(<target> [TIMEOUT <s>] [SPAWNS] [ARM64] [FILTER <gtest filter>]
#                 [PROPERTIES <name> <value>...])
function(z540_add_gtests target)
  cmake_parse_arguments(ARG "SPAWNS;ARM64" "TIMEOUT;FILTER" "PROPERTIES" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT ${Z540_TEST_TIMEOUT})
  endif()
  z540_test_labels()
  set(label_property "")
  if(labels)
    set(label_property LABELS "${labels}")
  endif()
  set(filter "")
  if(ARG_FILTER)
    set(filter TEST_FILTER "${ARG_FILTER}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 ${filter}
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${label_property} ${ARG_PROPERTIES})
endfunction()

# z540_add_test(<name> [TIMEOUT <s>] [SPAWNS] [ARM64] COMMAND <command>... [ENVIRONMENT <var=value>...])
# PARSE_ARGV keeps the semicolons inside an argument (a shell script).
function(z540_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "SPAWNS;ARM64" "TIMEOUT" "COMMAND;ENVIRONMENT")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT ${Z540_TEST_TIMEOUT})
  endif()
  add_test(NAME ${name} COMMAND ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  z540_test_labels()
  if(labels)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  endif()
  if(ARG_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
endfunction()
