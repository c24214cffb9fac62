# Run by CPack on the staged files before the package is made: gzips the
# manual page, as Debian keeps it, and drops from the (already stripped)
# command the sections that only name the compiler.
function(staged out relative)
  file(GLOB_RECURSE found "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/${relative}")
  if(NOT found)
    message(FATAL_ERROR "no ${relative} under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

staged(pages ${CPACK_SLOTFIT_MAN_PAGE})
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
staged(commands ${CPACK_SLOTFIT_COMMAND})
foreach(command IN LISTS commands)
  execute_process(COMMAND "${CPACK_SLOTFIT_STRIP}" --remove-section=.comment --remove-section=.note "${command}"
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
