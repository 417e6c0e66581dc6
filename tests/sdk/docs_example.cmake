# cmake -DDOC=file -DEXAMPLE=Name -DPREFIX=dir -DWORK=dir -DGENERATOR=name
#       [-DWINDOWS=ON -DEMULATOR=wine] -P docs_example.cmake
# The module a page of the docs shows: the cpp block after the line
# "<!-- example: Name.cpp -->" in DOC, built as it stands against PREFIX with
# the six lines of a module's CMakeLists.txt, must pass validate --strict and
# come through the leeway group without a crash.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/example_build.cmake)
file(REMOVE_RECURSE ${WORK})
set(project ${WORK}/${EXAMPLE})

file(READ ${DOC} text)
string(FIND "${text}" "<!-- example: ${EXAMPLE}.cpp -->\n```cpp\n" at)
if(at LESS 0)
    message(FATAL_ERROR "${DOC} shows no example ${EXAMPLE}.cpp")
endif()
string(SUBSTRING "${text}" ${at} -1 text)
string(FIND "${text}" "```cpp\n" start)
math(EXPR start "${start} + 7")
string(SUBSTRING "${text}" ${start} -1 text)
string(FIND "${text}" "\n```" end)
string(SUBSTRING "${text}" 0 ${end} source)
file(WRITE ${project}/${EXAMPLE}.cpp "${source}\n")
file(WRITE ${project}/CMakeLists.txt "\
cmake_minimum_required(VERSION 3.25)
project(${EXAMPLE} VERSION 1.0 LANGUAGES CXX)
find_package(ModuleFramework 1.0 REQUIRED)
enable_testing()
module_add_library(${EXAMPLE} SOURCES ${EXAMPLE}.cpp)
module_add_validate_test(${EXAMPLE} ARGS --strict)
")

build_example(${EXAMPLE} ${project} ${PREFIX} ${WORK} ${GENERATOR} "${WINDOWS}")
set(host ${PREFIX}/bin/module-host)
set(library ${WORK}/build/${EXAMPLE}.so)
if(WINDOWS)
    set(host ${host}.exe)
    set(library ${WORK}/build/${EXAMPLE}.dll)
endif()
run("validate --only leeway" ${EMULATOR} ${host} validate ${library} --only leeway)
if(output MATCHES "crashed|did not finish|ended the process" OR NOT output MATCHES "PASSED")
    message(FATAL_ERROR "${EXAMPLE} did not come through the leeway group:\n${output}")
endif()
