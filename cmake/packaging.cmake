# Installation beyond the command and its manual page, and the Debian package
# built from it by CPack (`cmake --build BUILD --target package`, or
# scripts/package.sh): completions for bash and zsh, and under the doc folder
# the README, the licence as a machine-readable copyright file, a changelog
# and the systemd examples.
include(GNUInstallDirs)

set(SLOTFIT_MAINTAINER "The slotfit developers <maintainers@slotfit.invalid>")
set(SLOTFIT_PACKAGE_DOCS ${CMAKE_CURRENT_BINARY_DIR}/package-docs)

# The copyright file in the machine-readable format: its holder is taken from
# the licence's copyright line, its licence text is the rest of LICENSE.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE SLOTFIT_LICENSE_LINES)
set(SLOTFIT_COPYRIGHT "")
set(SLOTFIT_LICENSE_TEXT "")
foreach(line IN LISTS SLOTFIT_LICENSE_LINES)
  if(line MATCHES "^Copyright \\(c\\) (.+)$")
    set(SLOTFIT_COPYRIGHT "${CMAKE_MATCH_1}")
  elseif(SLOTFIT_COPYRIGHT AND (SLOTFIT_LICENSE_TEXT OR NOT line STREQUAL ""))
    if(line STREQUAL "")
      string(APPEND SLOTFIT_LICENSE_TEXT " .\n")
    else()
      string(APPEND SLOTFIT_LICENSE_TEXT " ${line}\n")
    endif()
  endif()
endforeach()
if(NOT SLOTFIT_COPYRIGHT OR NOT SLOTFIT_LICENSE_TEXT)
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) HOLDER\" followed by the licence text")
endif()
file(WRITE ${SLOTFIT_PACKAGE_DOCS}/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: slotfit\n"
  "Upstream-Contact: ${SLOTFIT_MAINTAINER}\n"
  "\n"
  "Files: *\n"
  "Copyright: ${SLOTFIT_COPYRIGHT}\n"
  "License: Expat\n"
  "${SLOTFIT_LICENSE_TEXT}")

# The changelog of a package made from its own source: one entry for this
# version, dated by SOURCE_DATE_EPOCH or else the last commit, so that the
# same tree gives the same package.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git log -1 --format=%ct
                  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                  OUTPUT_VARIABLE SLOTFIT_COMMIT_TIME OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE SLOTFIT_GIT_STATUS ERROR_QUIET)
  if(SLOTFIT_GIT_STATUS EQUAL 0 AND SLOTFIT_COMMIT_TIME MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${SLOTFIT_COMMIT_TIME})
  endif()
endif()
string(TIMESTAMP SLOTFIT_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${SLOTFIT_PACKAGE_DOCS}/changelog
  "slotfit (${PROJECT_VERSION}) unstable; urgency=medium\n"
  "\n"
  "  * slotfit ${PROJECT_VERSION}.\n"
  "\n"
  " -- ${SLOTFIT_MAINTAINER}  ${SLOTFIT_CHANGELOG_DATE}\n")
execute_process(COMMAND gzip -9nf ${SLOTFIT_PACKAGE_DOCS}/changelog COMMAND_ERROR_IS_FATAL ANY)

install(FILES completions/slotfit.bash DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
        RENAME slotfit)
install(FILES completions/_slotfit DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions)
install(FILES README.md ${SLOTFIT_PACKAGE_DOCS}/copyright ${SLOTFIT_PACKAGE_DOCS}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES examples/systemd/slotfit-check.service examples/systemd/slotfit-check.timer
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

if(SLOTFIT_TESTS)
  add_test(NAME BashCompletion.OffersEachFormsWords
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/bash_completion_test.sh
                   ${CMAKE_CURRENT_SOURCE_DIR}/completions/slotfit.bash)
  set_tests_properties(BashCompletion.OffersEachFormsWords PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME slotfit)
set(CPACK_PACKAGE_VENDOR "The slotfit developers")
set(CPACK_PACKAGE_CONTACT "${SLOTFIT_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "examine and re-pad fixed-slot JSON Lines store files")
set(CPACK_PACKAGE_DESCRIPTION
"slotfit measures the store files of a line-oriented record store, in which
every record line is padded with spaces to one slot width and records may be
AES-256-GCM sealed, reports their line layout and records, and rewrites a
store at a new slot width with a backup, a journal and recovery after a crash.
It has a dialogue for one store and forms without prompts for scripts, cron
and monitoring: --report (text or JSON), --check, --fit and --restore.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SLOTFIT_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# The manual page is installed as it is; the package holds it gzipped.
set(CPACK_SLOTFIT_MAN_PAGE ${CMAKE_INSTALL_MANDIR}/man1/slotfit.1)
set(CPACK_SLOTFIT_COMMAND ${CMAKE_INSTALL_BINDIR}/slotfit)
set(CPACK_SLOTFIT_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_staging.cmake)
include(CPack)
