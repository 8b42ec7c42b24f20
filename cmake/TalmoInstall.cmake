# Installation: the library, its header, a CMake package and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS Talmo_Vudivoru EXPORT Talmo_VudivoruTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/Talmo_Vudivoru.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT Talmo_VudivoruTargets NAMESPACE Talmo_Vudivoru::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Talmo_Vudivoru)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/Talmo_VudivoruConfig.cmake.in
  ${PROJECT_BINARY_DIR}/Talmo_VudivoruConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Talmo_Vudivoru)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/Talmo_VudivoruConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/Talmo_VudivoruConfig.cmake
              ${PROJECT_BINARY_DIR}/Talmo_VudivoruConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Talmo_Vudivoru)

configure_file(${PROJECT_SOURCE_DIR}/cmake/Talmo_Vudivoru.pc.in
  ${PROJECT_BINARY_DIR}/Talmo_Vudivoru.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/Talmo_Vudivoru.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
