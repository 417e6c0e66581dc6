# What `cmake --install` puts under the prefix for module authors: the
# framework's headers and static library, module-host, and the CMake package
# ModuleFramework with module_add_library and the toolchain this build used.
include(CMakePackageConfigHelpers)
include(GNUInstallDirs)

set(MODULE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ModuleFramework)

install(DIRECTORY framework/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/module_framework
    COMPONENT sdk FILES_MATCHING PATTERN "*.h")
install(TARGETS module_framework EXPORT ModuleFrameworkTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk)
install(TARGETS module-host EXPORT ModuleFrameworkTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sdk)
# response --plot looks for its script beside module-host.
install(FILES tools/plot_response.py DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sdk)
install(EXPORT ModuleFrameworkTargets NAMESPACE ModuleFramework::
    DESTINATION ${MODULE_PACKAGE_DIR} COMPONENT sdk)

configure_package_config_file(cmake/ModuleFrameworkConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/ModuleFrameworkConfig.cmake
    INSTALL_DESTINATION ${MODULE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ModuleFrameworkConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
        ${CMAKE_CURRENT_BINARY_DIR}/ModuleFrameworkConfig.cmake
        ${CMAKE_CURRENT_BINARY_DIR}/ModuleFrameworkConfigVersion.cmake
        cmake/ModuleLibrary.cmake
        cmake/CheckLibraryBoundary.cmake
        cmake/toolchain-i686-w64-mingw32.cmake
    DESTINATION ${MODULE_PACKAGE_DIR} COMPONENT sdk)
