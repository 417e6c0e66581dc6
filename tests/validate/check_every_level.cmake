# The validator at every level 1 to 10 on LIBRARY, each level with its own
# seed: exit 0 and a PASSED verdict every time.
cmake_minimum_required(VERSION 3.25)
foreach(level RANGE 1 10)
    math(EXPR seed "${level} * 7919 + 13")
    execute_process(COMMAND ${EMULATOR} ${PROGRAM} validate ${LIBRARY} --level ${level} --seed ${seed}
            --json ${REPORT}-${level}.json
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    string(STRIP "${out}" trimmed)
    string(REGEX MATCH "[^\n]*$" last "${trimmed}")
    message("level ${level}, seed ${seed}: ${last}")
    if(NOT rc STREQUAL "0" OR NOT last MATCHES "^PASSED: [0-9]+ passed, 0 failed, 0 warnings, [0-9]+ notes")
        message(FATAL_ERROR "${out}${err}\nlevel ${level}, seed ${seed}: exit code ${rc}")
    endif()
endforeach()
