# cmake -DARCHIVE=file -DNAME=folder -DWORK=dir -DGENERATOR=name [-DWINDOWS=ON]
#       [-DBUILD_DIR=dir -DMAKE_SCRIPT=file] -P check_download.cmake
# The SDK download as a module author gets it. With BUILD_DIR, first makes
# ARCHIVE from that build with MAKE_SCRIPT, as the sdk target does. Then
# unpacks ARCHIVE into WORK, fails unless it is the one folder NAME holding
# what a module author needs and nothing of the release, and builds NAME's
# own examples (gain, biquad) against that folder alone (the shell blocks of
# its README and docs are doc_blocks.py's). The Windows download is also
# tried without its toolchain: that must stop at the package's message.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/example_build.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

if(BUILD_DIR)
    run("making the download" ${CMAKE_COMMAND} -DBUILD_DIR=${BUILD_DIR} -DNAME=${NAME}
        -DARCHIVE=${ARCHIVE} -DSTAGE=${WORK}/stage -P ${MAKE_SCRIPT})
endif()
if(NOT EXISTS ${ARCHIVE})
    message(FATAL_ERROR "no download at ${ARCHIVE}")
endif()
set(unpacked ${WORK}/unpacked)
file(ARCHIVE_EXTRACT INPUT ${ARCHIVE} DESTINATION ${unpacked})
file(GLOB top RELATIVE ${unpacked} ${unpacked}/*)
if(NOT top STREQUAL NAME)
    message(FATAL_ERROR "the download unpacks to '${top}', not the one folder ${NAME}")
endif()
set(prefix ${unpacked}/${NAME})

set(package lib/cmake/ModuleFramework)
set(host bin/module-host)
set(expected
    LICENSE README.md bin/plot_response.py bin/validate-sweep.sh
    include/module_framework/host_api.h include/module_framework/module_base.h
    include/module_framework/module_entry.h include/module_framework/activity.h
    include/module_framework/pin_table.h include/module_framework/units.h
    include/module_framework/testing.h
    lib/libmodule_framework.a lib/libmodule_framework_testing.a
    ${package}/ModuleFrameworkConfig.cmake ${package}/ModuleFrameworkConfigVersion.cmake
    ${package}/ModuleFrameworkTargets.cmake ${package}/ModuleLibrary.cmake
    ${package}/CheckLibraryBoundary.cmake
    examples/gain/CMakeLists.txt examples/gain/gain.h examples/gain/gain_entry.cpp
    examples/gain/gain_test.cpp
    examples/biquad/CMakeLists.txt examples/biquad/biquad.cpp
    docs/writing-modules.md docs/module-host.md docs/validate.md)
if(WINDOWS)
    string(APPEND host .exe)
    list(APPEND expected ${package}/toolchain-i686-w64-mingw32.cmake)
endif()
list(APPEND expected ${host})
foreach(file ${expected})
    if(NOT EXISTS ${prefix}/${file})
        message(FATAL_ERROR "the download has no ${NAME}/${file}")
    endif()
endforeach()
if(NOT WINDOWS AND EXISTS ${prefix}/${package}/toolchain-i686-w64-mingw32.cmake)
    message(FATAL_ERROR "the Linux download carries the Windows toolchain file")
endif()
file(GLOB top_entries RELATIVE ${prefix} ${prefix}/*)
list(SORT top_entries)
if(NOT top_entries STREQUAL "LICENSE;README.md;bin;docs;examples;include;lib")
    message(FATAL_ERROR "${NAME}/ holds '${top_entries}', expected LICENSE, README.md, bin, docs, examples, include, lib")
endif()
file(GLOB bin RELATIVE ${prefix} ${prefix}/bin/*)
list(SORT bin)
if(NOT bin STREQUAL "${host};bin/plot_response.py;bin/validate-sweep.sh")
    message(FATAL_ERROR "${NAME}/bin holds '${bin}', expected ${host}, its plot script and the seed sweep")
endif()
foreach(doc development.md performance.md)
    if(EXISTS ${prefix}/docs/${doc})
        message(FATAL_ERROR "the download carries the repository's docs/${doc}")
    endif()
endforeach()
file(GLOB_RECURSE release_files ${prefix}/*Anal_LP_Coeff* ${prefix}/USER-GUIDE.txt)
if(release_files)
    message(FATAL_ERROR "the download carries release files: ${release_files}")
endif()

build_example(Gain ${prefix}/examples/gain ${prefix} ${WORK}/gain ${GENERATOR} "${WINDOWS}" Gain.unit)
build_example(Biquad ${prefix}/examples/biquad ${prefix} ${WORK}/biquad ${GENERATOR} "${WINDOWS}")
if(WINDOWS)
    # A test program waits at exit for its threads to start, as module-host
    # does under Wine: ModuleFramework::testing brings the wait with it.
    find_program(NM NAMES i686-w64-mingw32-nm REQUIRED)
    run("listing gain_test.exe's symbols" ${NM} ${WORK}/gain/build/gain_test.exe)
    if(NOT output MATCHES "offlineThreadStartCallback")
        message(FATAL_ERROR "gain_test.exe, linked with ModuleFramework::testing, has no wait at exit for its threads")
    endif()
endif()

# The seed sweep from the download, on the library just built, with the
# download's own module-host: the one beside the script.
list(FIND validate_command validate at)
math(EXPR at "${at} + 1")
list(GET validate_command ${at} gain)
set(sweep bash ${prefix}/bin/validate-sweep.sh --jobs 2 --levels 1 --seeds 1-3)
if(WINDOWS)
    find_program(WINE wine REQUIRED)
    list(APPEND sweep --emulator ${WINE})
endif()
run("the seed sweep" ${sweep} ${gain})
message("${output}")
if(NOT output MATCHES "PASSED: 3 of 3 seeds passed")
    message(FATAL_ERROR "the download's seed sweep did not pass three seeds:\n${output}")
endif()

if(WINDOWS)
    # A native configure against the Windows folder: the package itself must
    # say what is wrong and where the toolchain file is.
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${prefix}/examples/gain -B ${WORK}/wrong-platform
            -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix} ${MODULE_PREFIX_ONLY}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    string(REGEX REPLACE "[ \t\r\n]+" " " flat "${out}")
    set(message "this prefix holds the framework built for Windows (32-bit), not for Linux (64-bit); configure with --toolchain ${prefix}/${package}/toolchain-i686-w64-mingw32.cmake")
    string(FIND "${flat}" "${message}" at)
    if(rc EQUAL 0 OR at LESS 0)
        message(FATAL_ERROR "configuring natively against the Windows download did not stop at the package's message (${rc}):\n${out}")
    endif()
endif()
file(SIZE ${ARCHIVE} size)
message(STATUS "${ARCHIVE}: ${size} bytes, unpacks to ${NAME}/")
