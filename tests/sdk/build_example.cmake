# cmake -DBUILD_DIR=dir -DEXAMPLE=dir -DWORK=dir -DGENERATOR=name [-DTOOLCHAIN=file]
#       -P build_example.cmake
# Installs BUILD_DIR into WORK/prefix, builds EXAMPLE against that prefix
# alone (TOOLCHAIN: the installed toolchain file of that name) and runs the
# example's tests.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)

function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
    endif()
    set(output "${out}" PARENT_SCOPE)
endfunction()

run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
# What the example's build cannot show: the toolchain file is there, and the
# release files for musicians are not.
foreach(file lib/cmake/ModuleFramework/toolchain-i686-w64-mingw32.cmake bin/plot_response.py)
    if(NOT EXISTS ${prefix}/${file})
        message(FATAL_ERROR "the install put no ${file} under the prefix")
    endif()
endforeach()
file(GLOB_RECURSE release_files ${prefix}/*Anal_LP_Coeff* ${prefix}/USER-GUIDE.txt)
if(release_files)
    message(FATAL_ERROR "the install put release files under the prefix: ${release_files}")
endif()

set(configure ${CMAKE_COMMAND} -S ${EXAMPLE} -B ${WORK}/build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix}
    # Nothing but the prefix: no package registry, no system packages.
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
    -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF)
if(TOOLCHAIN)
    list(APPEND configure --toolchain ${prefix}/lib/cmake/ModuleFramework/${TOOLCHAIN})
endif()
run("configure" ${configure})
run("build" ${CMAKE_COMMAND} --build ${WORK}/build)
run("the example's tests" ${CMAKE_CTEST_COMMAND} --test-dir ${WORK}/build --output-on-failure --no-tests=error)
message("${output}")
foreach(test Gain.library_boundary Gain.validate)
    if(NOT output MATCHES "Test +#[0-9]+: ${test} [.]+ +Passed")
        message(FATAL_ERROR "the example's test ${test} did not pass")
    endif()
endforeach()
