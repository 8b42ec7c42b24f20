# Fails when a source of the reference host includes from a floor above its
# own, or from another room of its own floor: the floors of tools/host only
# point down.
#   link     the exchange with the PLC; includes nothing of tools/host above
#   screen   items, formats, values, the plan, the cycle log
#   serve    the HTTP server and the panel's page
#   bus      the capture recorder
#   .        the commands (main, the tables, the session, one file a command)
# The host includes by bare name ("comm_loop.h"): each name is looked up in
# the folders of tools/host; names found elsewhere (Qt, the other tools, the
# driver's header) are below every floor.
# Usage: cmake -DHOST=<tools/host dir> -P CheckHostLayers.cmake
set(floor_link 0)
set(floor_screen 1)
set(floor_serve 2)
set(floor_bus 2)
set(floor_. 3)

file(GLOB_RECURSE sources RELATIVE "${HOST}" "${HOST}/*.h" "${HOST}/*.cpp")
if(NOT sources)
  message(FATAL_ERROR "no sources under '${HOST}'")
endif()
# The folder of each header, by its name.
foreach(file IN LISTS sources)
  get_filename_component(name "${file}" NAME)
  get_filename_component(dir "${file}" DIRECTORY)
  if(dir STREQUAL "")
    set(dir ".")
  endif()
  if(DEFINED room_of_${name})
    message(FATAL_ERROR "two files named ${name}: ${room_of_${name}} and ${dir}")
  endif()
  set(room_of_${name} "${dir}")
endforeach()

set(violations)
set(edges 0)
foreach(file IN LISTS sources)
  get_filename_component(folder "${file}" DIRECTORY)
  if(folder STREQUAL "")
    set(folder ".")
  endif()
  if(NOT DEFINED floor_${folder})
    list(APPEND violations "${file}: folder '${folder}' has no floor")
    continue()
  endif()
  file(STRINGS "${HOST}/${file}" includes REGEX "^#include \"[^\"]+\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*$" "\\1" included "${line}")
    get_filename_component(name "${included}" NAME)
    if(NOT DEFINED room_of_${name})
      continue() # not a file of the host
    endif()
    math(EXPR edges "${edges} + 1")
    set(target "${room_of_${name}}")
    if(target STREQUAL folder)
      continue()
    endif()
    if(NOT floor_${target} LESS floor_${folder})
      list(APPEND violations "${file} (${folder}) includes ${target}/${name}")
    endif()
  endforeach()
endforeach()

if(violations)
  string(REPLACE ";" "\n  " text "${violations}")
  message(FATAL_ERROR "floors of tools/host broken:\n  ${text}")
endif()
list(LENGTH sources n)
message(STATUS "floors of tools/host: ${n} files, ${edges} includes of its own files, all pointing down")
