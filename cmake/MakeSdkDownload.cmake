# cmake -DBUILD_DIR=dir -DNAME=folder -DARCHIVE=file.zip|file.tar.gz -DSTAGE=dir
#       -P MakeSdkDownload.cmake
# Installs the sdk and sdk_download components of BUILD_DIR into STAGE/NAME,
# stripped, makes its docs (tools/sdk_docs.py, as BUILD_DIR/sdk-docs.cmake
# says), and packs that one folder into ARCHIVE: a zip or a gzipped tar by
# ARCHIVE's ending. ARCHIVE is replaced only once the new one is complete.
cmake_minimum_required(VERSION 3.25)
if(ARCHIVE MATCHES "[.]zip$")
    set(flags cf)
    set(format --format=zip)
elseif(ARCHIVE MATCHES "[.]tar[.]gz$")
    set(flags czf)
    set(format --format=gnutar)
else()
    message(FATAL_ERROR "ARCHIVE '${ARCHIVE}' ends in neither .zip nor .tar.gz")
endif()

file(REMOVE_RECURSE ${STAGE})
foreach(component sdk sdk_download)
    execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${STAGE}/${NAME}
            --component ${component} --strip
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "installing the ${component} component failed (${rc}):\n${out}")
    endif()
endforeach()

include(${BUILD_DIR}/sdk-docs.cmake)
if(NOT SDK_DOCS_PYTHON)
    message(FATAL_ERROR "no python3 to make the download's docs with")
endif()
set(windows_flag)
if(SDK_DOCS_WINDOWS)
    set(windows_flag --windows)
endif()
execute_process(COMMAND ${SDK_DOCS_PYTHON} ${SDK_DOCS_SCRIPT} --root ${STAGE}/${NAME}
        --source ${SDK_DOCS_SOURCE} ${windows_flag} ${SDK_DOCS}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "making the download's docs failed (${rc}):\n${out}")
endif()

set(partial ${ARCHIVE}.partial)
file(REMOVE ${partial})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar ${flags} ${partial} ${format} -- ${NAME}
    WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE rc ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
    file(REMOVE ${partial})
    message(FATAL_ERROR "packing ${NAME} failed (${rc}):\n${out}")
endif()
file(RENAME ${partial} ${ARCHIVE})
file(SIZE ${ARCHIVE} size)
message(STATUS "${ARCHIVE}: ${size} bytes")
