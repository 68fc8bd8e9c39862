# How every test is registered: a time limit on each (a test that waits on
# something that never comes fails after it, not after ctest's 1500 s),
# and the label "spawns" on tests that start programs or need the
# network, so that a stage running under an emulator can leave them out
# (ctest -LE spawns).

set(Z540_TEST_TIMEOUT 60 CACHE STRING "Default time limit of one test, in seconds")

# z540_add_gtests(<target> [TIMEOUT <s>] [SPAWNS] [PROPERTIES <name> <value>...])
function(z540_add_gtests target)
  cmake_parse_arguments(ARG "SPAWNS" "TIMEOUT" "PROPERTIES" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT ${Z540_TEST_TIMEOUT})
  endif()
  set(labels "")
  if(ARG_SPAWNS)
    set(labels LABELS spawns)
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${labels} ${ARG_PROPERTIES})
endfunction()

# z540_add_test(<name> [TIMEOUT <s>] [SPAWNS] COMMAND <command>... [ENVIRONMENT <var=value>...])
# PARSE_ARGV keeps the semicolons inside an argument (a shell script).
function(z540_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "SPAWNS" "TIMEOUT" "COMMAND;ENVIRONMENT")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT ${Z540_TEST_TIMEOUT})
  endif()
  add_test(NAME ${name} COMMAND ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_SPAWNS)
    set_tests_properties(${name} PROPERTIES LABELS spawns)
  endif()
  if(ARG_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
endfunction()
