# What `cmake --install` puts under the prefix for module authors: the
# framework's headers and static library, module-host, and the CMake package
# ModuleFramework with module_add_library and, for Windows, the toolchain
# this build used.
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

math(EXPR MODULE_POINTER_BITS "${CMAKE_SIZEOF_VOID_P} * 8")
configure_package_config_file(cmake/ModuleFrameworkConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/ModuleFrameworkConfig.cmake
    INSTALL_DESTINATION ${MODULE_PACKAGE_DIR})
# ARCH_INDEPENDENT: the config file judges the platform itself and says what
# to do, where the version file's pointer-size check would only refuse it.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ModuleFrameworkConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES
        ${CMAKE_CURRENT_BINARY_DIR}/ModuleFrameworkConfig.cmake
        ${CMAKE_CURRENT_BINARY_DIR}/ModuleFrameworkConfigVersion.cmake
        cmake/ModuleLibrary.cmake
        cmake/CheckLibraryBoundary.cmake
    DESTINATION ${MODULE_PACKAGE_DIR} COMPONENT sdk)
if(WIN32)
    install(FILES cmake/toolchain-i686-w64-mingw32.cmake DESTINATION ${MODULE_PACKAGE_DIR} COMPONENT sdk)
endif()

# `cmake --build --preset native|win32 --target sdk`: the SDK as a download,
# MODULE_SDK_NAME-sdk.tar.gz or .zip beside the build. It unpacks to one
# folder, MODULE_SDK_NAME/, that is the prefix above with the example, the
# docs and the licence: a module project builds from it alone. Those three
# are a component of their own, which a plain `cmake --install` leaves out of
# a system prefix.
if(WIN32)
    set(MODULE_SDK_NAME ModuleFramework-${PROJECT_VERSION}-win32)
    set(MODULE_SDK_ARCHIVE ${CMAKE_BINARY_DIR}/${MODULE_SDK_NAME}-sdk.zip)
else()
    string(TOLOWER ${CMAKE_SYSTEM_NAME} MODULE_SDK_PLATFORM)
    set(MODULE_SDK_NAME ModuleFramework-${PROJECT_VERSION}-${MODULE_SDK_PLATFORM})
    set(MODULE_SDK_ARCHIVE ${CMAKE_BINARY_DIR}/${MODULE_SDK_NAME}-sdk.tar.gz)
endif()
install(DIRECTORY examples/gain examples/biquad DESTINATION examples COMPONENT sdk_download EXCLUDE_FROM_ALL)
install(DIRECTORY docs/ DESTINATION docs COMPONENT sdk_download EXCLUDE_FROM_ALL)
install(FILES LICENSE DESTINATION . COMPONENT sdk_download EXCLUDE_FROM_ALL)
set(MODULE_SDK_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/cmake/MakeSdkDownload.cmake)
add_custom_target(sdk
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DNAME=${MODULE_SDK_NAME}
        -DARCHIVE=${MODULE_SDK_ARCHIVE} -DSTAGE=${CMAKE_BINARY_DIR}/sdk-stage
        -P ${MODULE_SDK_SCRIPT}
    COMMENT "The SDK download ${MODULE_SDK_ARCHIVE}"
    VERBATIM)
add_dependencies(sdk module_framework module-host)
