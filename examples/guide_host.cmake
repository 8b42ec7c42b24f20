# Writes the host of the guide to writing a host: every ```cpp block of the
# guide, in order, and nothing else. Each block starts with a #line directive,
# so the compiler names the guide's own lines.
#
# Usage: cmake -DGUIDE=<writing-a-host.md> -DOUTPUT=<guide_host.cpp> -P guide_host.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var GUIDE OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "guide_host.cmake needs -D${var}=...")
  endif()
endforeach()

file(READ ${GUIDE} text)
get_filename_component(guide_name ${GUIDE} NAME)
set(program "// Made from the C++ blocks of ${guide_name}; edit the guide, not this file.\n")
set(open "```cpp\n")
string(LENGTH "${open}" open_length)
set(line 1)
set(blocks 0)
while(TRUE)
  string(FIND "${text}" "\n${open}" at)
  if(at LESS 0)
    break()
  endif()
  # The lines before the block, its fence included.
  math(EXPR body_at "${at} + 1 + ${open_length}")
  string(SUBSTRING "${text}" 0 ${body_at} before)
  string(REGEX MATCHALL "\n" newlines "${before}")
  list(LENGTH newlines n)
  math(EXPR line "${line} + ${n}")
  string(SUBSTRING "${text}" ${body_at} -1 text)
  string(FIND "${text}" "\n```" end)
  if(end LESS 0)
    message(FATAL_ERROR "${GUIDE}:${line}: a ```cpp block that never ends")
  endif()
  math(EXPR end_with_newline "${end} + 1")
  string(SUBSTRING "${text}" 0 ${end_with_newline} body)
  string(APPEND program "#line ${line} \"${guide_name}\"\n${body}")
  string(REGEX MATCHALL "\n" newlines "${body}")
  list(LENGTH newlines n)
  math(EXPR line "${line} + ${n}")
  string(SUBSTRING "${text}" ${end_with_newline} -1 text)
  math(EXPR blocks "${blocks} + 1")
endwhile()
if(blocks EQUAL 0)
  message(FATAL_ERROR "${GUIDE} has no ```cpp block: no host to build")
endif()

# Rewritten only when it changes, so an edit elsewhere in the guide rebuilds
# nothing.
file(WRITE ${OUTPUT}.new "${program}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
