# Run by CPack on the staged files, before they are packed: every ELF
# file loses its .comment section (the compilers' version notes), as
# dh_strip does for a Debian package; CPack's own strip keeps it.
# CPACK_OBJCOPY_EXECUTABLE is CPack's objcopy, the one of the build's target.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS staged)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    execute_process(COMMAND "${CPACK_OBJCOPY_EXECUTABLE}" --remove-section=.comment "${file}" RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "objcopy could not remove the .comment section of ${file}")
    endif()
  endif()
endforeach()
