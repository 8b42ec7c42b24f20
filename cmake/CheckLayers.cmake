# Fails when a source of the driver includes from a folder above its own:
# the layers of src/ only point down.
#   core                 the register-type table; includes nothing of src/
#   protocol, address    framing and hex; address texts (each on core only)
#   image                register image, read lists, reply decoding
#   driver               the driver object and its cycle
#   exports              the C-linkage table
# A file may include its own folder and any folder of a lower layer.
# Usage: cmake -DSRC=<src dir> -P CheckLayers.cmake
set(layer_core 0)
set(layer_protocol 1)
set(layer_address 1)
set(layer_image 2)
set(layer_driver 3)
set(layer_exports 4)

file(GLOB_RECURSE sources RELATIVE "${SRC}" "${SRC}/*.h" "${SRC}/*.cpp")
set(violations)
set(edges 0)
foreach(file IN LISTS sources)
  string(REGEX MATCH "^[^/]+" folder "${file}")
  if(NOT DEFINED layer_${folder})
    list(APPEND violations "${file}: folder '${folder}' has no layer")
    continue()
  endif()
  file(STRINGS "${SRC}/${file}" includes REGEX "^#include \"[^\"/]+/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"/]+)/.*$" "\\1" target "${line}")
    math(EXPR edges "${edges} + 1")
    if(target STREQUAL folder)
      continue()
    endif()
    if(NOT DEFINED layer_${target})
      list(APPEND violations "${file}: includes '${line}' from no layer")
    elseif(NOT layer_${target} LESS layer_${folder})
      list(APPEND violations "${file} (${folder}) includes ${target}: ${line}")
    endif()
  endforeach()
endforeach()

if(violations)
  string(REPLACE ";" "\n  " text "${violations}")
  message(FATAL_ERROR "layers of src/ broken:\n  ${text}")
endif()
list(LENGTH sources n)
message(STATUS "layers of src/: ${n} files, ${edges} includes across folders or within, all pointing down")
