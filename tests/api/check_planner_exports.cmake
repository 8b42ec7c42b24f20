# Fails unless the planner library's dynamic symbol table holds exactly its
# documented functions in talmo::planner: nothing of the standard library's
# template code, no internal helper.
# Usage: cmake -DLIB=<path> -DNM=<nm> -P check_planner_exports.cmake
set(expected
  "talmo::planner::areaElements(talmo::planner::RegisterType)"
  "talmo::planner::registerTypeOf(char const*, talmo::planner::RegisterType*)"
  "talmo::planner::registerTypeText(talmo::planner::RegisterType)"
  "talmo::planner::exchangeTimeUs(talmo::planner::Line const&, int, int)"
  "talmo::planner::bestPlan(std::vector<talmo::planner::Need, std::allocator<talmo::planner::Need> > const&, int, talmo::planner::Line const&, talmo::planner::Plan*)"
  "talmo::planner::bestPlan(std::vector<talmo::planner::Need, std::allocator<talmo::planner::Need> > const&, int, std::function<long (int, int)> const&, talmo::planner::Plan*)")

include(${CMAKE_CURRENT_LIST_DIR}/dynamic_symbols.cmake)
talmo_dynamic_symbols(${LIB} ${NM} names)

set(found)
set(extra)
foreach(name IN LISTS names)
  list(FIND expected "${name}" idx)
  if(idx EQUAL -1)
    list(APPEND extra "${name}")
  else()
    list(APPEND found "${name}")
  endif()
endforeach()

set(missing)
foreach(name IN LISTS expected)
  list(FIND found "${name}" idx)
  if(idx EQUAL -1)
    list(APPEND missing "${name}")
  endif()
endforeach()
if(extra OR missing)
  string(REPLACE ";" "\n    " extra_text "${extra}")
  string(REPLACE ";" "\n    " missing_text "${missing}")
  message(FATAL_ERROR "planner export table differs from its header\n"
                      "  extra:\n    ${extra_text}\n  missing:\n    ${missing_text}")
endif()
list(LENGTH found n)
message(STATUS "planner exports: ${n} functions of talmo::planner, nothing else")
