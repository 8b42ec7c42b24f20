# Interface targets that carry the project's warning and sanitizer flags, so no
# flag is set globally.
add_library(talmo_warnings INTERFACE)
if(MSVC)
  # Sources are UTF-8 (the address tools' Chinese messages).
  target_compile_options(talmo_warnings INTERFACE /W4 /utf-8 $<$<BOOL:${TALMO_WERROR}>:/WX>)
else()
  target_compile_options(talmo_warnings INTERFACE -Wall -Wextra $<$<BOOL:${TALMO_WERROR}>:-Werror>)
endif()

add_library(talmo_sanitize INTERFACE)
if(TALMO_SANITIZE)
  string(REPLACE "," ";" _talmo_san_list "${TALMO_SANITIZE}")
  foreach(_san IN LISTS _talmo_san_list)
    if(NOT _san MATCHES "^(address|undefined|thread|leak)$")
      message(FATAL_ERROR "Unknown sanitizer '${_san}' in TALMO_SANITIZE")
    endif()
  endforeach()
  target_compile_options(talmo_sanitize INTERFACE -fsanitize=${TALMO_SANITIZE}
                                                   -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(talmo_sanitize INTERFACE -fsanitize=${TALMO_SANITIZE})
  # The suppressions of reports inside QtCore (ThreadSanitizer's and
  # LeakSanitizer's): one definition per program, so the file goes into each
  # executable (never a library).
  target_sources(talmo_sanitize INTERFACE
    "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:${PROJECT_SOURCE_DIR}/tools/common/qt_sanitizer_suppressions.cpp>")
endif()
