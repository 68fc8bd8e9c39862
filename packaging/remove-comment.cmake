# Run by CPack on the staged files, before they are packed: every ELF
# file loses its .comment section (the compilers' version notes), and every
# static library its debug sections too, as dh_strip does for a Debian
# package; CPack's own strip keeps the one and leaves archives alone.
# CPACK_OBJCOPY_EXECUTABLE is CPack's objcopy, the one of the build's target.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS staged)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 8 HEX)
  if(magic MATCHES "^7f454c46")
    set(options --remove-section=.comment)
  elseif(magic STREQUAL "213c617263683e0a") # "!<arch>\n"
    set(options --strip-debug --remove-section=.comment --enable-deterministic-archives)
  else()
    continue()
  endif()
  execute_process(COMMAND "${CPACK_OBJCOPY_EXECUTABLE}" ${options} "${file}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "objcopy could not strip ${file}")
  endif()
endforeach()
