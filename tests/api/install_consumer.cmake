# Installs the driver component of a built tree into a scratch prefix, moves
# the installed tree elsewhere (as DESTDIR staging or an unpacked archive
# does), and then uses it as a host project would.
#
# Usage: cmake -DMODE=<mode> -DBUILD_DIR=<build> -DWORK=<dir> -DQT_MAJOR=<5|6>
#              -DSOURCE_DIR=<project> [-DCXX=<compiler> -DPKG_CONFIG=<program>
#              -DPROJECT_VERSION=<version>] [-DHOW=<found|variable|hint|optional>]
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

else()
  message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()
