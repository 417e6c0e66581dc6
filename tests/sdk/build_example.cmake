# cmake -DBUILD_DIR=dir -DEXAMPLE=dir -DNAME=library -DWORK=dir -DGENERATOR=name
#       [-DWINDOWS=ON] -P build_example.cmake
# Installs BUILD_DIR into WORK/prefix, builds EXAMPLE (whose library is NAME) against that prefix
# alone (for Windows with the toolchain file the install put there) and runs
# the example's tests.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/example_build.cmake)
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)

run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
# What the example's build cannot show: the plot script is there, and the
# release files for musicians and the download's extras are not.
if(NOT EXISTS ${prefix}/bin/plot_response.py)
    message(FATAL_ERROR "the install put no bin/plot_response.py under the prefix")
endif()
file(GLOB_RECURSE unwanted ${prefix}/*Anal_LP_Coeff* ${prefix}/USER-GUIDE.txt ${prefix}/LICENSE*
    ${prefix}/examples/* ${prefix}/docs/*)
if(unwanted)
    message(FATAL_ERROR "the install put files of the release or the download under the prefix: ${unwanted}")
endif()

build_example(${NAME} ${EXAMPLE} ${prefix} ${WORK} ${GENERATOR} "${WINDOWS}")
