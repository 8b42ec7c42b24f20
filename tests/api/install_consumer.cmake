# Installs the driver component of a built tree into a scratch prefix, moves
# the installed tree elsewhere (as DESTDIR staging or an unpacked archive
# does), and then uses it as a host project would.
#
# Usage: cmake -DMODE=<mode> -DBUILD_DIR=<build> -DWORK=<dir> -DQT_MAJOR=<5|6>
#              -DSOURCE_DIR=<project> [-DCXX=<compiler> -DPKG_CONFIG=<program>
#              -DPROJECT_VERSION=<version>] [-DHOW=<found|variable|hint|optional|after>]
#              [-DAPI_REFERENCE=<ON|OFF>]
#              -P install_consumer.cmake
# MODE:
#   find_package  SOURCE_DIR (tests/api/consumer) configured with only
#                 CMAKE_PREFIX_PATH pointing into the prefix, built and run
#   pkg_config    SOURCE_DIR/main.cpp compiled and linked with nothing but
#                 $(pkg-config --cflags --libs Talmo_Vudivoru talmo_planner),
#                 and run
#   examples      SOURCE_DIR (examples/) as a project of its own, built
#                 against the prefix; minimal_host runs and asks for a port
#   other_qt      SOURCE_DIR (tests/api/other_qt) on the other Qt major
#                 version, told as HOW says: finding the driver must fail
#                 with the plain reason
#   qt_check      SOURCE_DIR/main.cpp compiled without CMake and without the
#                 driver's .pc file, as `c++ main.cpp $(pkg-config --cflags
#                 --libs Qt<N>Core) -lTalmo_Vudivoru`: with the other Qt
#                 the header's #error names both majors and no binary is
#                 made; with the library's own Qt it builds and runs
#   docs          the installed share/doc/Talmo_Vudivoru: the guide, the API
#                 reference (-DAPI_REFERENCE=ON when the build made it) and
#                 the examples, which build there as a project of their own
foreach(var MODE BUILD_DIR WORK QT_MAJOR SOURCE_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_consumer.cmake needs -D${var}=...")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --component driver
                        --prefix ${WORK}/staged
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed:\n${out}")
endif()
# Nothing may depend on the directory the tree was installed to.
set(prefix ${WORK}/moved/prefix)
file(MAKE_DIRECTORY ${WORK}/moved)
file(RENAME ${WORK}/staged ${prefix})

# Runs a command, fails the test with its output when it fails.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed:\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "find_package")
  run("consumer configure" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK}/build -G Ninja
      -DCMAKE_PREFIX_PATH=${prefix} -DHOST_QT_MAJOR=${QT_MAJOR})
  run("consumer build" ${CMAKE_COMMAND} --build ${WORK}/build)
  # The build tree's run path reaches into the prefix.
  run("consumer" ${WORK}/build/consumer)
  message(STATUS "consumer: ${out}")

elseif(MODE STREQUAL "examples")
  run("examples configure" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK}/build -G Ninja
      -DCMAKE_PREFIX_PATH=${prefix})
  run("examples build" ${CMAKE_COMMAND} --build ${WORK}/build)
  execute_process(COMMAND ${WORK}/build/minimal_host RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(NOT rc EQUAL 2 OR NOT out MATCHES "usage: minimal_host PORT")
    message(FATAL_ERROR "minimal_host without a port: exit ${rc}, not 2 with its usage:\n${out}")
  endif()
  message(STATUS "minimal_host: ${out}")

elseif(MODE STREQUAL "pkg_config")
  file(GLOB_RECURSE pc ${prefix}/*/Talmo_Vudivoru.pc)
  if(NOT pc)
    message(FATAL_ERROR "no pkg-config file installed")
  endif()
  get_filename_component(pc_dir ${pc} DIRECTORY)
  # What a user types, in a shell, with PKG_CONFIG_PATH set and nothing else.
  set(env ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir} PKG_CONFIG=${PKG_CONFIG})
  run("pkg-config --modversion" ${env} sh -c "\"$PKG_CONFIG\" --modversion Talmo_Vudivoru")
  string(STRIP "${out}" version)
  if(NOT version STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "pkg-config says version '${version}', the project is ${PROJECT_VERSION}")
  endif()
  run("pkg-config --variable=qt_major" ${env}
      sh -c "\"$PKG_CONFIG\" --variable=qt_major Talmo_Vudivoru")
  string(STRIP "${out}" qt_major)
  if(NOT qt_major STREQUAL QT_MAJOR)
    message(FATAL_ERROR "pkg-config says Qt '${qt_major}', the library uses Qt ${QT_MAJOR}")
  endif()
  file(MAKE_DIRECTORY ${WORK}/build)
  run("compile and link through pkg-config" ${env} CXX=${CXX}
      sh -c "\"$CXX\" -std=c++17 \"$1\" $(\"$PKG_CONFIG\" --cflags --libs Talmo_Vudivoru talmo_planner) -o \"$2\""
      sh ${SOURCE_DIR}/main.cpp ${WORK}/build/consumer)
  # The module says the Qt it needs, so its flags bring the library's Qt.
  run("pkg-config --print-requires" ${env}
      sh -c "\"$PKG_CONFIG\" --print-requires Talmo_Vudivoru")
  string(STRIP "${out}" requires)
  if(NOT requires MATCHES "^Qt${QT_MAJOR}Core( |$)")
    message(FATAL_ERROR "pkg-config says Talmo_Vudivoru requires '${requires}', not Qt${QT_MAJOR}Core")
  endif()
  run("pkg-config --variable=libdir" ${env}
      sh -c "\"$PKG_CONFIG\" --variable=libdir Talmo_Vudivoru")
  string(STRIP "${out}" libdir)
  if(NOT EXISTS ${libdir}/libTalmo_Vudivoru.so.1)
    message(FATAL_ERROR "pkg-config's libdir '${libdir}' holds no libTalmo_Vudivoru.so.1")
  endif()
  run("consumer" ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${WORK}/build/consumer)
  message(STATUS "consumer: ${out}")

elseif(MODE STREQUAL "other_qt")
  math(EXPR other "11 - ${QT_MAJOR}")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK}/build -G Ninja
                          -DCMAKE_PREFIX_PATH=${prefix} -DOTHER_QT_MAJOR=${other} -DHOW=${HOW}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(out MATCHES "Could not find a package configuration file provided by \"Qt${other}\"")
    message(STATUS "skipped: Qt ${other} is not installed")
    return()
  endif()
  set(reason "Talmo_Vudivoru was built against Qt ${QT_MAJOR}; this project uses Qt ${other}")
  string(FIND "${out}" "${reason}" at)
  if(at LESS 0)
    message(FATAL_ERROR "no '${reason}' when the project ${HOW}:\n${out}")
  endif()
  # Nothing of Qt's (its version checks) comes before the reason.
  string(SUBSTRING "${out}" 0 ${at} before)
  if(before MATCHES "QT_MAJOR_VERSION|cmake/Qt[56]")
    message(FATAL_ERROR "Qt spoke before the reason:\n${out}")
  endif()
  if(HOW STREQUAL "optional")
    if(NOT rc EQUAL 0 OR NOT out MATCHES "Talmo_Vudivoru_FOUND=(0|FALSE)")
      message(FATAL_ERROR "an optional find must leave the project going, not found:\n${out}")
    endif()
  elseif(rc EQUAL 0)
    message(FATAL_ERROR "the configure went on after the reason:\n${out}")
  endif()
  message(STATUS "refused as it should be: ${reason}")

elseif(MODE STREQUAL "qt_check")
  math(EXPR other "11 - ${QT_MAJOR}")
  # Qt's own pkg-config module and the installed tree, nothing of the driver's
  # .pc file. -fPIC: Qt 5 as distributions build it demands it, and its own
  # #error must not be what stops the build.
  set(build_with ${CMAKE_COMMAND} -E env CXX=${CXX} PKG_CONFIG=${PKG_CONFIG}
      sh -c "\"$CXX\" -std=c++17 -fPIC \"$1\" $(\"$PKG_CONFIG\" --cflags --libs \"$2\") -I\"$3/include\" -L\"$3/lib\" -lTalmo_Vudivoru -ltalmo_planner -o \"$4\""
      sh ${SOURCE_DIR}/main.cpp)
  file(MAKE_DIRECTORY ${WORK}/build)
  execute_process(COMMAND ${PKG_CONFIG} --exists Qt${other}Core RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config has no Qt${other}Core: install Qt ${other}'s development "
                        "package (bash scripts/setup test) to test the other Qt")
  endif()
  execute_process(COMMAND ${build_with} Qt${other}Core ${prefix} ${WORK}/build/other_qt
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(reason "Talmo_Vudivoru was built with Qt ${QT_MAJOR}; this build uses Qt ${other}")
  if(rc EQUAL 0 OR EXISTS ${WORK}/build/other_qt)
    message(FATAL_ERROR "a host on Qt ${other} was built against the Qt ${QT_MAJOR} library:\n${out}")
  endif()
  if(NOT out MATCHES "#error")
    message(FATAL_ERROR "the Qt ${other} host failed, but not at an #error:\n${out}")
  endif()
  string(FIND "${out}" "${reason}" at)
  if(at LESS 0)
    message(FATAL_ERROR "no '${reason}' from the Qt ${other} host's compile:\n${out}")
  endif()
  message(STATUS "refused at compile time as it should be: ${reason}")
  run("the Qt ${QT_MAJOR} host's build" ${build_with} Qt${QT_MAJOR}Core ${prefix}
      ${WORK}/build/same_qt)
  run("the Qt ${QT_MAJOR} host" ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib
      ${WORK}/build/same_qt)
  message(STATUS "the Qt ${QT_MAJOR} host: ${out}")

elseif(MODE STREQUAL "docs")
  set(doc ${prefix}/share/doc/Talmo_Vudivoru)
  set(expected LICENSE CHANGELOG.md writing-a-host.md examples/CMakeLists.txt
      examples/minimal_host.cpp examples/guide_host.cmake)
  if(API_REFERENCE)
    list(APPEND expected api/index.html api/Talmo__Vudivoru_8h.html)
  endif()
  foreach(file IN LISTS expected)
    if(NOT EXISTS ${doc}/${file})
      message(FATAL_ERROR "the installation has no share/doc/Talmo_Vudivoru/${file}")
    endif()
  endforeach()
  # The installed guide is the one of the tree, whole.
  file(READ ${doc}/writing-a-host.md installed)
  file(READ ${SOURCE_DIR}/docs/writing-a-host.md original)
  if(NOT installed STREQUAL original)
    message(FATAL_ERROR "the installed writing-a-host.md differs from docs/writing-a-host.md")
  endif()
  if(API_REFERENCE)
    file(READ ${doc}/api/Talmo__Vudivoru_8h.html page)
    foreach(call SetComInfo ComCommunication DataCom GetRegisterData SetRegisterData)
      if(NOT page MATCHES "${call}")
        message(FATAL_ERROR "the installed API reference does not document ${call}")
      endif()
    endforeach()
  endif()
  # The installed examples build where they lie, guide_host from the
  # installed guide beside them.
  run("installed examples configure" ${CMAKE_COMMAND} -S ${doc}/examples -B ${WORK}/build -G Ninja
      -DCMAKE_PREFIX_PATH=${prefix})
  run("installed examples build" ${CMAKE_COMMAND} --build ${WORK}/build)
  foreach(host minimal_host guide_host)
    execute_process(COMMAND ${WORK}/build/${host} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                    ERROR_VARIABLE out)
    if(NOT rc EQUAL 2 OR NOT out MATCHES "usage: ${host} PORT")
      message(FATAL_ERROR "installed ${host} without a port: exit ${rc}, not 2 with its usage:\n${out}")
    endif()
  endforeach()
  message(STATUS "share/doc/Talmo_Vudivoru: ${expected}; both examples build there")

else()
  message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()
