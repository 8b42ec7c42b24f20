# talmo_dynamic_symbols(<lib> <nm> <out-var>): the demangled names of the
# symbols a shared library defines in its dynamic symbol table, without their
# version suffixes and without the version nodes.
function(talmo_dynamic_symbols lib nm out_var)
  execute_process(COMMAND ${nm} -D --defined-only -C ${lib}
    OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${lib}")
  endif()
  string(REPLACE "\n" ";" lines "${out}")
  set(names)
  foreach(line IN LISTS lines)
    # "<address> <type> <name>[@@version]"
    if(NOT line MATCHES "^[0-9a-fA-F]* ([A-Za-z]) (.*)$")
      continue()
    endif()
    set(type "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "@.*$" "" name "${CMAKE_MATCH_2}")
    if(NOT type STREQUAL "A") # not the version node
      list(APPEND names "${name}")
    endif()
  endforeach()
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()
