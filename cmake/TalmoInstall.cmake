# Installation: the driver library and the read planner, their headers, a
# CMake package and pkg-config files, all in the component "driver" (the tools
# install in "tools").
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS Talmo_Vudivoru talmo_planner EXPORT Talmo_VudivoruTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT driver
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT driver
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT driver
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/Talmo_Vudivoru.h
              ${TALMO_GENERATED_INCLUDE_DIR}/Talmo_Vudivoru_config.h
              ${PROJECT_SOURCE_DIR}/include/Talmo_Vudivoru_planner.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT driver)
install(EXPORT Talmo_VudivoruTargets NAMESPACE Talmo_Vudivoru::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Talmo_Vudivoru COMPONENT driver)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/Talmo_VudivoruConfig.cmake.in
  ${PROJECT_BINARY_DIR}/Talmo_VudivoruConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Talmo_Vudivoru)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/Talmo_VudivoruConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/Talmo_VudivoruConfig.cmake
              ${PROJECT_BINARY_DIR}/Talmo_VudivoruConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Talmo_Vudivoru COMPONENT driver)

# The pkg-config file finds the prefix from its own place (${pcfiledir}), so
# it is right for any --prefix given at install time, DESTDIR staging and a
# moved tree. Only directories set as absolute paths stay absolute.
set(_talmo_pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TALMO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _talmo_pc_up "/${_talmo_pc_dir}" "/")
  string(REGEX REPLACE "/$" "" _talmo_pc_up "${_talmo_pc_up}")
  set(TALMO_PC_PREFIX "\${pcfiledir}/${_talmo_pc_up}")
endif()
foreach(_talmo_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_talmo_dir}}")
    set(TALMO_PC_${_talmo_dir} "${CMAKE_INSTALL_${_talmo_dir}}")
  else()
    set(TALMO_PC_${_talmo_dir} "\${prefix}/${CMAKE_INSTALL_${_talmo_dir}}")
  endif()
endforeach()
# Qt 5 built with -reduce-relocations (as distributions build it) needs
# -fPIC, which its CMake package adds and its pkg-config file does not.
set(TALMO_PC_EXTRA_CFLAGS "")
if(TALMO_QT_MAJOR EQUAL 5 AND NOT WIN32)
  set(TALMO_PC_EXTRA_CFLAGS " -fPIC")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/Talmo_Vudivoru.pc.in
  ${PROJECT_BINARY_DIR}/Talmo_Vudivoru.pc @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/talmo_planner.pc.in
  ${PROJECT_BINARY_DIR}/talmo_planner.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/Talmo_Vudivoru.pc ${PROJECT_BINARY_DIR}/talmo_planner.pc
  DESTINATION ${_talmo_pc_dir} COMPONENT driver)

# The licence and the changelog go with the library, and so does what an
# integrator reads: the guide to writing a host, the API reference (when the
# build makes it), and the example hosts as a project of their own that builds
# against this installation.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
              ${PROJECT_SOURCE_DIR}/docs/writing-a-host.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT driver)
install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
              ${PROJECT_SOURCE_DIR}/examples/minimal_host.cpp
              ${PROJECT_SOURCE_DIR}/examples/guide_host.cmake
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT driver)
if(TARGET talmo_api_reference)
  install(DIRECTORY ${TALMO_API_REFERENCE_DIR}/
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/api COMPONENT driver)
endif()
