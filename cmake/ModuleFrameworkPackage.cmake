# What `cmake --install` puts under the prefix for module authors: the
# framework's headers and static library, ModuleFramework::testing (the
# driver under module_framework/testing.h), module-host, and the CMake package
# ModuleFramework with module_add_library and, for Windows, the toolchain
# this build used.
include(CMakePackageConfigHelpers)
include(GNUInstallDirs)

set(MODULE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ModuleFramework)

install(DIRECTORY framework/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/module_framework
    COMPONENT sdk FILES_MATCHING PATTERN "*.h")
install(TARGETS module_framework EXPORT ModuleFrameworkTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk)
install(FILES host/testing/testing.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/module_framework COMPONENT sdk)
install(TARGETS module_framework_testing EXPORT ModuleFrameworkTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk)
install(TARGETS module-host EXPORT ModuleFrameworkTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sdk)
# response --plot looks for its script beside module-host.
install(FILES tools/plot_response.py DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sdk)
# The seed sweep, which runs the module-host beside it.
install(PROGRAMS tools/validate-sweep.sh DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sdk)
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
# The download's README.md: what is in it, what it needs, the first steps,
# for the platform at hand.
get_filename_component(MODULE_SDK_ARCHIVE_NAME ${MODULE_SDK_ARCHIVE} NAME)
if(WIN32)
    set(SDK_PLATFORM_TITLE "32-bit Windows")
    set(SDK_BUILDS "as a 32-bit Windows DLL, cross-compiled on Linux,")
    set(SDK_TOOLCHAIN_NOTE " with the toolchain file `toolchain-i686-w64-mingw32.cmake`")
    set(SDK_HOST_FILE module-host.exe)
    set(SDK_COMPILER "mingw-w64's 32-bit C++ compiler with POSIX threads (`i686-w64-mingw32-g++-posix`; Debian: g++-mingw-w64-i686-posix)")
    set(SDK_RUNTIME "module-host.exe and the tests run under Wine (Debian: wine, wine32): module-host.exe carries its own runtime and needs no DLL beside it.")
    set(SDK_UNPACK "cmake -E tar xf ${MODULE_SDK_ARCHIVE_NAME}")
    set(SDK_HOST "wine $SDK/bin/module-host.exe")
    set(SDK_TOOLCHAIN " \\\n    --toolchain $SDK/lib/cmake/ModuleFramework/toolchain-i686-w64-mingw32.cmake")
    set(SDK_UNDER_WINE ", under Wine")
    set(SDK_LIBRARY_SUFFIX .dll)
else()
    set(SDK_PLATFORM_TITLE "${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR}")
    set(SDK_BUILDS "as a native shared library")
    set(SDK_TOOLCHAIN_NOTE "")
    set(SDK_HOST_FILE module-host)
    set(SDK_COMPILER "a C++20 compiler (g++ 12 or later)")
    set(SDK_RUNTIME "module-host needs libsndfile at run time (`libsndfile.so.1`; Debian: libsndfile1), and loads elfutils' libdw when it names the functions of a crash (`libdw.so.1`; Debian: libdw1; without it a crash's stack has addresses only).")
    set(SDK_UNPACK "tar xzf ${MODULE_SDK_ARCHIVE_NAME}")
    set(SDK_HOST "$SDK/bin/module-host")
    set(SDK_TOOLCHAIN "")
    set(SDK_UNDER_WINE "")
    set(SDK_LIBRARY_SUFFIX .so)
endif()
configure_file(cmake/SdkReadme.md.in ${CMAKE_BINARY_DIR}/sdk-readme/README.md @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/sdk-readme/README.md DESTINATION . COMPONENT sdk_download EXCLUDE_FROM_ALL)
install(DIRECTORY examples/gain examples/biquad DESTINATION examples COMPONENT sdk_download EXCLUDE_FROM_ALL)
# The docs are made from docs/ once the rest is staged, by the rule of
# tools/sdk_docs.py; those of the repository's own development and speed
# stay there.
find_program(MODULE_SDK_PYTHON python3)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/sdk-docs.cmake CONTENT "\
set(SDK_DOCS_PYTHON ${MODULE_SDK_PYTHON})
set(SDK_DOCS_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tools/sdk_docs.py)
set(SDK_DOCS_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/docs)
set(SDK_DOCS module-host.md validate.md writing-modules.md)
set(SDK_DOCS_WINDOWS ${WIN32})
")
install(FILES LICENSE DESTINATION . COMPONENT sdk_download EXCLUDE_FROM_ALL)
set(MODULE_SDK_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/cmake/MakeSdkDownload.cmake)
add_custom_target(sdk
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DNAME=${MODULE_SDK_NAME}
        -DARCHIVE=${MODULE_SDK_ARCHIVE} -DSTAGE=${CMAKE_BINARY_DIR}/sdk-stage
        -P ${MODULE_SDK_SCRIPT}
    COMMENT "The SDK download ${MODULE_SDK_ARCHIVE}"
    VERBATIM)
add_dependencies(sdk module_framework module_framework_testing module-host)
