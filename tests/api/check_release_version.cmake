# Fails unless the release the changelog names last, the project version, the
# header's version macros and the library's SONAME agree.
# Usage: cmake -DCHANGELOG=<CHANGELOG.md> -DHEADER=<Talmo_Vudivoru.h>
#              -DVERSION=<project version> -DSONAME=<file name> -P check_release_version.cmake
file(STRINGS ${CHANGELOG} headings REGEX "^## \\[")
set(released "")
foreach(heading IN LISTS headings)
  if(heading MATCHES "^## \\[([0-9]+\\.[0-9]+\\.[0-9]+)\\] - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
    set(released ${CMAKE_MATCH_1})
    break()
  elseif(NOT heading STREQUAL "## [Unreleased]")
    message(FATAL_ERROR "changelog heading '${heading}' is neither [Unreleased] nor "
                        "[X.Y.Z] - YYYY-MM-DD")
  endif()
endforeach()
if(released STREQUAL "")
  message(FATAL_ERROR "the changelog names no release")
endif()
if(NOT released STREQUAL VERSION)
  message(FATAL_ERROR "the changelog's latest release is ${released}, the project is ${VERSION}")
endif()

string(REPLACE "." ";" parts ${VERSION})
list(GET parts 0 major)
list(GET parts 1 minor)
file(STRINGS ${HEADER} defines REGEX "^#define TALMO_VUDIVORU_VERSION_(MAJOR|MINOR) ")
foreach(define IN LISTS defines)
  if(define MATCHES "_(MAJOR|MINOR) ([0-9]+)$")
    string(TOLOWER ${CMAKE_MATCH_1} which)
    if(NOT CMAKE_MATCH_2 EQUAL ${which})
      message(FATAL_ERROR "the header's version ${which} is ${CMAKE_MATCH_2}, the project's "
                          "${${which}}")
    endif()
    set(seen_${which} ON)
  endif()
endforeach()
if(NOT seen_major OR NOT seen_minor)
  message(FATAL_ERROR "the header lacks TALMO_VUDIVORU_VERSION_MAJOR or _MINOR")
endif()

if(DEFINED SONAME AND NOT SONAME STREQUAL "" AND NOT SONAME MATCHES "\\.so\\.${major}$")
  message(FATAL_ERROR "the library's SONAME ${SONAME} does not end in .so.${major}")
endif()
message(STATUS "release ${released}: project, header and SONAME agree")
