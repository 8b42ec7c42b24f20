# Installation: the library, its header, a CMake package and a pkg-config file,
# all in the component "driver" (the tools install in "tools").
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS Talmo_Vudivoru EXPORT Talmo_VudivoruTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT driver
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT driver
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT driver
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/Talmo_Vudivoru.h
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

configure_file(${PROJECT_SOURCE_DIR}/cmake/Talmo_Vudivoru.pc.in
  ${PROJECT_BINARY_DIR}/Talmo_Vudivoru.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/Talmo_Vudivoru.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT driver)
