# Fuzz targets, one per parser of outside input. With clang and
# Z540_FUZZ=ON each is a libFuzzer binary (scripts/fuzz runs them; the
# whole build is instrumented, see the top CMakeLists.txt) and a seed
# writer, where there is one, writes its starting corpus. Otherwise each
# target is a test that replays its seeds, the corpus kept in
# tests/fuzz/corpus/<target>/ and damaged copies of them.
#
# z540_fuzz_target(<name> [ARM64] LIBS <libs>... [REPLAY <sources>...] [SEEDS <sources>...])
#   ARM64:  the replay also runs in the arm64 stage
#   REPLAY: the main of the replay test (also given the corpus directory)
#   SEEDS:  a main that writes seed files into the directory it is given
#           and, without one, replays them (a seed writer and a replay in one)
function(z540_fuzz_target name)
  cmake_parse_arguments(ARG "ARM64" "" "LIBS;REPLAY;SEEDS" ${ARGN})
  set(corpus "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name}")
  if(Z540_FUZZ)
    add_executable(${name} fuzz/${name}.cpp)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    if(ARG_SEEDS)
      add_executable(${name}_seeds fuzz/${name}.cpp ${ARG_SEEDS})
      target_link_libraries(${name}_seeds PRIVATE ${ARG_LIBS})
    endif()
  else()
    add_executable(${name} fuzz/${name}.cpp ${ARG_REPLAY} ${ARG_SEEDS})
    target_compile_definitions(${name} PRIVATE Z540_FUZZ_REPLAY)
    set(inputs "")
    if(ARG_REPLAY AND IS_DIRECTORY "${corpus}")
      set(inputs "${corpus}")
    endif()
    set(arm64 "")
    if(ARG_ARM64)
      set(arm64 ARM64)
    endif()
    z540_add_test(${name} TIMEOUT 300 ${arm64} COMMAND ${name} ${inputs})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()

# The walk alone, on tables of every guard.
z540_fuzz_target(fuzz_commandwalk ARM64 LIBS z540_app REPLAY fuzz/replay_main.cpp)
# "server=" and the settings record it leaves.
z540_fuzz_target(fuzz_setserver ARM64 LIBS z540_app REPLAY fuzz/replay_main.cpp)
# The daemon's table and the argument parsers behind it; runTool wrapped.
z540_fuzz_target(fuzz_commands LIBS z540_app REPLAY fuzz/replay_main.cpp)
target_link_options(fuzz_commands PRIVATE
  "-Wl,--wrap=_Z7runToolRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKSt6vectorIS4_SaIS4_EEi7ToolEnd")
# The section slots of the table store.
z540_fuzz_target(fuzz_sections LIBS z540_media z540_app z540_tstools SEEDS fuzz/sections_seeds.cpp)
target_compile_definitions(fuzz_sections PRIVATE Z540_FIXTURES_DIR="${Z540_FIXTURES_DIR}")
if(TARGET fuzz_sections_seeds)
  target_compile_definitions(fuzz_sections_seeds PRIVATE Z540_FIXTURES_DIR="${Z540_FIXTURES_DIR}")
endif()
# The per-packet analysis on any frames and capture lengths.
z540_fuzz_target(fuzz_measure LIBS z540_measure z540_streamframes SEEDS fuzz/measure_seeds.cpp)
# The T2-MI core on any TS, from small streams of the test encapsulator.
add_library(z540_t2mi_seeds STATIC fuzz/t2mi_seeds.cpp fuzz/t2mi_seeds.h)
target_link_libraries(z540_t2mi_seeds PUBLIC z540_t2mi_encapsulator)
z540_fuzz_target(fuzz_t2mi ARM64 LIBS z540_t2mi z540_t2mi_seeds REPLAY fuzz/replay_t2mi_main.cpp)
if(Z540_FUZZ)
  add_executable(fuzz_t2mi_seeds fuzz/t2mi_seed_corpus.cpp)
  target_link_libraries(fuzz_t2mi_seeds PRIVATE z540_t2mi_seeds)
endif()
# The size argument of "update".
z540_fuzz_target(fuzz_updatesize ARM64 LIBS z540_app REPLAY fuzz/replay_main.cpp)
