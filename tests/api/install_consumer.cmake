# Installs the built project into a scratch prefix, then builds and runs a
# separate project that finds it with find_package, and checks the
# pkg-config file.
# Usage: cmake -DBUILD_DIR=<build> -DSOURCE_DIR=<consumer> -DWORK=<dir> -P install_consumer.cmake
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --component driver --prefix ${WORK}/prefix
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK}/build -G Ninja
  -DCMAKE_PREFIX_PATH=${WORK}/prefix RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer configure failed:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer build failed:\n${out}")
endif()
execute_process(COMMAND ${WORK}/build/consumer RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer failed: ${out}")
endif()
file(GLOB_RECURSE pc ${WORK}/prefix/*/Talmo_Vudivoru.pc)
if(NOT pc)
  message(FATAL_ERROR "no pkg-config file installed")
endif()
file(READ ${pc} pc_text)
if(NOT pc_text MATCHES "-lTalmo_Vudivoru")
  message(FATAL_ERROR "pkg-config file lacks the library")
endif()
message(STATUS "consumer: ${out}")
