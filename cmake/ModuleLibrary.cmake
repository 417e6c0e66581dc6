# module_add_library(NAME SOURCES source... [OUTPUT_NAME file] [VERSION x.y.z]
#                    [DESCRIPTION text] [PRODUCT text] [COPYRIGHT text])
#   A module library for the host, for the toolchain of this build: NAME.dll
#   on Windows, NAME.so elsewhere (OUTPUT_NAME in place of NAME in the file
#   name, its default), exporting exactly "main" with the C calling
#   convention, built with the floating-point flags the numerics rely on and,
#   in a release build, stripped of debug information (the symbol table stays:
#   it names the functions of a crash's stack). Registers
#   NAME.library_boundary with CTest.
#   The DLL carries a version resource: VERSION (default the project's, or 0.0),
#   DESCRIPTION, PRODUCT (default the file name) and COPYRIGHT.
#
# module_add_validate_test(NAME [ARGS arg...])
#   Registers NAME.validate: module-host validate on the library NAME.
#
# The sources define the entry with MODULE_ENTRY (module_entry.h), whose
# function, MODULE_ENTRY_SYMBOL, the export names. Nothing runs at load: a
# module has no objects at namespace scope that need constructing.
include_guard(GLOBAL)

set(_module_library_dir ${CMAKE_CURRENT_LIST_DIR})
if(WIN32)
    enable_language(RC)
endif()

function(module_add_library name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "VERSION;DESCRIPTION;PRODUCT;COPYRIGHT;OUTPUT_NAME" "SOURCES")
    if(NOT arg_SOURCES)
        message(FATAL_ERROR "module_add_library(${name}): no SOURCES")
    endif()
    # DEFINED, not a truth test: a file may be called N or OFF.
    set(file_name ${name})
    if(DEFINED arg_OUTPUT_NAME)
        set(file_name ${arg_OUTPUT_NAME})
    endif()
    add_library(${name} SHARED ${arg_SOURCES})
    target_link_libraries(${name} PRIVATE ModuleFramework::module_framework)
    set_target_properties(${name} PROPERTIES
        OUTPUT_NAME ${file_name}
        PREFIX ""
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    # Every rounding point as written: no fused multiply-adds, and on 32-bit
    # x86 SSE2 arithmetic instead of the x87's extended precision.
    target_compile_options(${name} PRIVATE -ffp-contract=off)
    # Nothing in a module throws or catches: without the exception runtime the
    # library carries no unwinder and no thread library (framework/module_entry.h).
    target_compile_options(${name} PRIVATE -fno-exceptions)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)$")
        target_compile_options(${name} PRIVATE -msse2 -mfpmath=sse)
    endif()
    # A build without a type is a release build too.
    set(release "$<OR:$<CONFIG:Release,MinSizeRel>,$<STREQUAL:$<CONFIG>,>>")
    target_compile_options(${name} PRIVATE "$<$<STREQUAL:$<CONFIG>,>:-O2>")
    target_compile_definitions(${name} PRIVATE "$<$<STREQUAL:$<CONFIG>,>:NDEBUG>")
    # Stripped of debug information only: the symbol table names the
    # functions in the stack of a crash.
    target_link_options(${name} PRIVATE "$<${release}:-Wl,--strip-debug>")

    if(WIN32)
        set(def ${CMAKE_CURRENT_BINARY_DIR}/${name}.def)
        # Quoted, so that a library called EXPORTS is not a keyword.
        file(CONFIGURE OUTPUT ${def} CONTENT "LIBRARY \"${file_name}.dll\"\nEXPORTS\n    main = moduleMain\n")
        target_sources(${name} PRIVATE ${def} ${CMAKE_CURRENT_BINARY_DIR}/${name}.rc)
        _module_version_resource(${name} ${file_name} "${arg_VERSION}" "${arg_DESCRIPTION}" "${arg_PRODUCT}"
            "${arg_COPYRIGHT}")
        # Self-contained: no libstdc++, libgcc or winpthread DLL beside it. No
        # C runtime startup either: the framework's entry point does nothing
        # at load (framework/dll_entry.cpp).
        target_link_options(${name} PRIVATE -static -nostartfiles)
    else()
        set(map ${CMAKE_CURRENT_BINARY_DIR}/${name}.exports.map)
        file(CONFIGURE OUTPUT ${map} CONTENT "{\n    global: main;\n    local: *;\n};\n")
        target_link_options(${name} PRIVATE -Wl,--version-script=${map})
        set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${map})
    endif()

    if(WIN32)
        find_program(MODULE_OBJDUMP NAMES ${CMAKE_OBJDUMP} i686-w64-mingw32-objdump objdump REQUIRED)
        set(tool -DOBJDUMP=${MODULE_OBJDUMP})
    else()
        set(tool -DNM=${CMAKE_NM})
    endif()
    add_test(NAME ${name}.library_boundary
        COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:${name}> ${tool}
            -P ${_module_library_dir}/CheckLibraryBoundary.cmake)
endfunction()

# NAME.rc: the version resource Windows shows in a DLL's properties, for
# the library file_name.dll.
function(_module_version_resource target name version description product copyright)
    if(NOT version)
        set(version ${PROJECT_VERSION})
    endif()
    if(NOT version)
        set(version 0.0)
    endif()
    if(NOT version MATCHES "^[0-9]+(\\.[0-9]+)*$")
        message(FATAL_ERROR "module_add_library(${target}): VERSION '${version}' is not numbers and dots")
    endif()
    if(NOT product)
        set(product ${name})
    endif()
    string(REPLACE "." ";" parts "${version}.0.0.0")
    list(SUBLIST parts 0 4 parts)
    list(JOIN parts "," numeric)
    foreach(text description product copyright)
        string(REPLACE "\"" "\"\"" ${text} "${${text}}")
    endforeach()
    file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY CONTENT [[
1 VERSIONINFO
FILEVERSION @numeric@
PRODUCTVERSION @numeric@
FILEFLAGSMASK 0x3F
FILEFLAGS 0
FILEOS 0x40004
FILETYPE 2
FILESUBTYPE 0
BEGIN
    BLOCK "StringFileInfo"
    BEGIN
        BLOCK "040904B0"
        BEGIN
            VALUE "FileDescription", "@description@"
            VALUE "FileVersion", "@version@"
            VALUE "InternalName", "@name@"
            VALUE "LegalCopyright", "@copyright@"
            VALUE "OriginalFilename", "@name@.dll"
            VALUE "ProductName", "@product@"
            VALUE "ProductVersion", "@version@"
        END
    END
    BLOCK "VarFileInfo"
    BEGIN
        VALUE "Translation", 0x409, 1200
    END
END
]])
endfunction()

function(module_add_validate_test name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "ARGS")
    add_test(NAME ${name}.validate
        COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:ModuleFramework::module-host>
            validate $<TARGET_FILE:${name}> ${arg_ARGS})
    set_tests_properties(${name}.validate PROPERTIES ENVIRONMENT "WINEDEBUG=-all")
endfunction()
