# cmake -DPREFIX=dir -DWORK=dir -DGENERATOR=name -DNAMES=a,b,... -P new_names.cmake
# Names that are macros of the headers the template includes (NULL,
# EXIT_SUCCESS, INT32_MAX), CMake's own (CMAKE, test, N: a false constant)
# and the framework's (ModuleBase; ModuleFramework, whose package variables
# a project of that name would share): PREFIX's module-host makes a project
# of each, which builds against PREFIX alone into NAME.so.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/example_build.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
string(REPLACE "," ";" names "${NAMES}")
foreach(name ${names})
    set(project ${WORK}/${name})
    run("module-host new ${name}" ${PREFIX}/bin/module-host new ${name} --dir ${project})
    run("configuring ${name}" ${CMAKE_COMMAND} -S ${project} -B ${project}/build -G ${GENERATOR}
        -DCMAKE_PREFIX_PATH=${PREFIX} ${MODULE_PREFIX_ONLY})
    run("building ${name}" ${CMAKE_COMMAND} --build ${project}/build)
    if(NOT EXISTS ${project}/build/${name}.so)
        message(FATAL_ERROR "the project ${name} built no ${name}.so")
    endif()
endforeach()
