# Wrong arguments and an unloadable library exit 2 and run no check.
cmake_minimum_required(VERSION 3.25)
set(cases
    "--level|0" "--level|11" "--level|x" "--seed|-3" "--only|nosuchgroup" "--only|badinput.nosuchcheck" "--skip|nosuchgroup.late-events"
    "--only|badinput." "--frobnicate" "--json")
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" args "${case}")
    execute_process(COMMAND ${EMULATOR} ${PROGRAM} validate ${LIBRARY} ${args}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 2 OR out MATCHES "PASSED|FAILED")
        message(FATAL_ERROR "'${case}': exit code ${rc}, output '${out}', expected 2 and no report")
    endif()
endforeach()
foreach(library "${LIBRARY}.missing" "${PROGRAM}")
    execute_process(COMMAND ${EMULATOR} ${PROGRAM} validate ${library}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 2)
        message(FATAL_ERROR "library '${library}': exit code ${rc}, expected 2 (${err})")
    endif()
endforeach()
execute_process(COMMAND ${EMULATOR} ${PROGRAM} validate RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc EQUAL 2)
    message(FATAL_ERROR "no library: exit code ${rc}, expected 2")
endif()
