# Fails unless the library's dynamic symbol table holds exactly the documented
# C exports and the constructor and destructor of the class Talmo_Vudivoru:
# no other member, no test hook.
# Usage: cmake -DLIB=<path> -DNM=<nm> -P check_exports.cmake
set(expected
  AddListOnceReadVar AddListReadVar AddListWriteVar AddrMutilCopy AddrStringToInt
  CheckAddrCorrect ComCommunication DataCom FlashLocalRegister GetRegisterData
  ReCreatReadVarList RegistCallBackFuncIntf SetComInfo SetRegisterData)

include(${CMAKE_CURRENT_LIST_DIR}/dynamic_symbols.cmake)
talmo_dynamic_symbols(${LIB} ${NM} names)

set(c_found)
set(extra)
set(have_ctor OFF)
set(have_dtor OFF)
foreach(name IN LISTS names)
  if(name MATCHES "^Talmo_Vudivoru::")
    if(name MATCHES "^Talmo_Vudivoru::Talmo_Vudivoru\\(\\)")
      set(have_ctor ON)
    elseif(name MATCHES "^Talmo_Vudivoru::~Talmo_Vudivoru\\(\\)")
      set(have_dtor ON)
    else()
      list(APPEND extra "${name}")
    endif()
    continue()
  endif()
  list(FIND expected "${name}" idx)
  if(idx EQUAL -1)
    list(APPEND extra "${name}")
  else()
    list(APPEND c_found "${name}")
  endif()
endforeach()

set(missing)
foreach(name IN LISTS expected)
  list(FIND c_found "${name}" idx)
  if(idx EQUAL -1)
    list(APPEND missing "${name}")
  endif()
endforeach()
if(NOT have_ctor)
  list(APPEND missing "Talmo_Vudivoru::Talmo_Vudivoru()")
endif()
if(NOT have_dtor)
  list(APPEND missing "Talmo_Vudivoru::~Talmo_Vudivoru()")
endif()

if(extra OR missing)
  message(FATAL_ERROR "export table differs from the documented interface\n"
                      "  extra:   ${extra}\n  missing: ${missing}")
endif()
list(LENGTH c_found n)
message(STATUS "exports: ${n} C functions and the constructor and destructor of "
               "Talmo_Vudivoru, nothing else")
