# cmake -DPREFIX=dir -DWORK=dir -DGENERATOR=name [-DWINDOWS=ON -DEMULATOR=wine]
#       -P new_project.cmake
# What `module-host new` writes, as a module author meets it: PREFIX's own
# module-host makes a project, which builds against PREFIX alone and passes
# validate --strict as written, with no note even in the leeway group,
# where a crash would be only a note; asked again for the same folder, after the
# author has changed a file, it refuses and leaves the file as it was.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/example_build.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(host ${PREFIX}/bin/module-host)
if(WINDOWS)
    string(APPEND host .exe)
endif()
set(project ${WORK}/Slope)

run("module-host new" ${EMULATOR} ${host} new Slope --dir ${project})
file(GLOB written RELATIVE ${project} ${project}/*)
list(SORT written)
if(NOT written STREQUAL "CMakeLists.txt;README.md;Slope.h;Slope_entry.cpp;Slope_test.cpp")
    message(FATAL_ERROR "new wrote '${written}', expected CMakeLists.txt, README.md, Slope.h, Slope_entry.cpp and Slope_test.cpp")
endif()

build_example(SlopeModule ${project} ${PREFIX} ${WORK} ${GENERATOR} "${WINDOWS}" SlopeModule.unit)
if(NOT validate_command MATCHES ";--strict(;|$)")
    message(FATAL_ERROR "SlopeModule.validate ran '${validate_command}', without --strict")
endif()

set(library ${WORK}/build/Slope.so)
if(WINDOWS)
    set(library ${WORK}/build/Slope.dll)
endif()
run("validate --only leeway" ${EMULATOR} ${host} validate ${library} --only leeway)
if(NOT output MATCHES "PASSED: [0-9]+ passed, 0 failed, 0 warnings, 0 notes, 0 skipped")
    message(FATAL_ERROR "the leeway group found something in Slope:\n${output}")
endif()

file(APPEND ${project}/Slope.h "// the author's own line\n")
file(SHA256 ${project}/Slope.h before)
execute_process(COMMAND ${EMULATOR} ${host} new Slope --dir ${project}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(SHA256 ${project}/Slope.h after)
if(NOT rc EQUAL 2 OR NOT out MATCHES "exists and is not empty" OR NOT before STREQUAL after)
    message(FATAL_ERROR "new into the existing project answered ${rc} and left Slope.h ${after} (was ${before}):\n${out}")
endif()
