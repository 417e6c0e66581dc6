# Wrong arguments and an unloadable library exit 2 and run no check.
cmake_minimum_required(VERSION 3.25)
set(cases
    "--level|0" "--level|11" "--level|x" "--seed|-3" "--only|nosuchgroup" "--only|badinput.nosuchcheck" "--skip|nosuchgroup.late-events"
    "--only|badinput." "--frobnicate" "--json"
    "--input-range|Cutoff" "--input-range|Cutoff=1:0" "--input-range|Cutoff=x:1V" "--input-range|=0:1"
    "--input-range|Cutoff=0:1|--input-range|Cutoff=0:2" "--input-range|Cutoff=0:1e39"
    "--input-range|Nope=0:1" "--input-range|a0=0:1"
    "--activity-bound|0" "--activity-bound|121" "--activity-bound|x" "--activity-bound|nan"
    "--seeds|5-1" "--seeds|1-2/0" "--seeds|x" "--seeds|3" "--seeds|1-2/x" "--seed|1|--seeds|1-2" "--jobs|2"
    "--seeds|1-2|--jobs|0" "--seeds|1-2|--jobs|65" "--seeds|1-2|--junit|seeds.xml" "--seeds|1-2|--in-process"
    "--seeds|1-2|--input-range|Nope=0:1")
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
