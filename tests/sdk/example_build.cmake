# build_example(NAME EXAMPLE PREFIX WORK GENERATOR WINDOWS [TEST...])
# Configures the module project EXAMPLE, whose library is NAME, against PREFIX alone (for Windows
# with the toolchain file inside PREFIX), builds it in WORK/build and runs
# its tests; fails unless its library_boundary and validate tests and each
# TEST pass and validate ran PREFIX's own module-host; validate_command is
# its command.
function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
    endif()
    set(output "${out}" PARENT_SCOPE)
endfunction()

# Nothing but the prefix: no package registry, no system packages.
set(MODULE_PREFIX_ONLY
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
    -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF)

function(build_example name example prefix work generator windows)
    set(configure ${CMAKE_COMMAND} -S ${example} -B ${work}/build -G ${generator}
        -DCMAKE_PREFIX_PATH=${prefix} ${MODULE_PREFIX_ONLY})
    if(windows)
        list(APPEND configure --toolchain ${prefix}/lib/cmake/ModuleFramework/toolchain-i686-w64-mingw32.cmake)
    endif()
    run("configure" ${configure})
    run("build" ${CMAKE_COMMAND} --build ${work}/build)
    run("the example's tests" ${CMAKE_CTEST_COMMAND} --test-dir ${work}/build --output-on-failure --no-tests=error)
    message("${output}")
    foreach(test ${name}.library_boundary ${name}.validate ${ARGN})
        if(NOT output MATCHES "Test +#[0-9]+: ${test} [.]+ +Passed")
            message(FATAL_ERROR "the example's test ${test} did not pass")
        endif()
    endforeach()
    run("listing the tests" ${CMAKE_CTEST_COMMAND} --test-dir ${work}/build --show-only=json-v1)
    set(host ${prefix}/bin/module-host)
    set(at 0)
    if(windows)
        string(APPEND host .exe)
        set(at 1) # after the emulator, wine
    endif()
    string(JSON tests GET "${output}" tests)
    string(JSON count LENGTH "${tests}")
    math(EXPR last "${count} - 1")
    set(ran_host "")
    foreach(i RANGE ${last})
        string(JSON test_name GET "${tests}" ${i} name)
        if(test_name STREQUAL "${name}.validate")
            string(JSON ran_host GET "${tests}" ${i} command ${at})
            string(JSON command_length LENGTH "${tests}" ${i} command)
            math(EXPR command_last "${command_length} - 1")
            set(command "")
            foreach(j RANGE ${command_last})
                string(JSON word GET "${tests}" ${i} command ${j})
                list(APPEND command "${word}")
            endforeach()
            set(validate_command "${command}" PARENT_SCOPE)
        endif()
    endforeach()
    if(NOT ran_host STREQUAL host)
        message(FATAL_ERROR "${name}.validate ran '${ran_host}', not the prefix's ${host}")
    endif()
endfunction()
