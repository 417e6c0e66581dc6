# The slew limiter on OutputActivity (HELPER) against the same one with its
# activity written by hand (HAND): through render, each scenario below gives
# the same samples and the same status reports and sleep requests at the
# same samples. Between them the scenarios make every kind of report.
cmake_minimum_required(VERSION 3.25)
file(MAKE_DIRECTORY ${WORK})
# In streams from sample 0, then holds its last value.
file(WRITE ${WORK}/ramp.txt "")
foreach(i RANGE 0 149)
    math(EXPR v "${i} * 4")
    file(APPEND ${WORK}/ramp.txt "0.${v}\n")
endforeach()
file(WRITE ${WORK}/steps.txt "0.1\n0.1\n0.7\n-0.2\n-0.2\n0.4\n")

set(scenarios
    "settles within the change's stretch|--set In=0.5 --set Rise=0.001"
    "a jump|--set In=0.5 --set Rise=0"
    "changes that move nothing|--set In=0 --event 100:Rise:static:0 --event 130:Fall:one-off:0"
    "settles blocks after the change|--set In=0.5 --set Rise=0.01"
    "the same in blocks of 7|--set In=0.5 --set Rise=0.01 --block 7"
    "the same in one block|--set In=0.5 --set Rise=0.01 --block 600"
    "an input that streams, then holds|--input In=${WORK}/ramp.txt --set Rise=0.002 --set Fall=0.004"
    "Out at In when it stops streaming|--input In=${WORK}/steps.txt --set Rise=0 --set Fall=0"
    "a rate that streams a while|--set In=-0.3 --set Fall=0.003 --event 300:Rise:streaming:0 --event 420:Rise:static:0 --event 450:In:one-off:0")

set(seen "")
foreach(scenario IN LISTS scenarios)
    string(FIND "${scenario}" "|" bar)
    string(SUBSTRING "${scenario}" 0 ${bar} label)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${scenario}" ${bar} -1 args)
    separate_arguments(args UNIX_COMMAND "${args}")
    set(runs "")
    foreach(side HAND HELPER)
        set(trace ${WORK}/${side}.trace)
        set(csv ${WORK}/${side}.csv)
        execute_process(COMMAND ${EMULATOR} ${PROGRAM} render ${${side}} --samples 600 --block 64 ${args}
                --trace-file ${trace} --csv ${csv}
            RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
        if(NOT rc STREQUAL "0")
            message(FATAL_ERROR "${label}: render of ${${side}} exited ${rc}\n${out}${err}")
        endif()
        file(STRINGS ${trace} lines REGEX "HOST_SET_PIN_STATUS|HOST_SLEEP")
        file(READ ${csv} samples)
        list(APPEND runs "${lines}" "${samples}")
        set(${side}_lines "${lines}")
        set(${side}_samples "${samples}")
    endforeach()
    if(NOT HAND_samples STREQUAL HELPER_samples)
        message(FATAL_ERROR "${label}: the two give different samples")
    endif()
    if(NOT HAND_lines STREQUAL HELPER_lines)
        string(REPLACE ";" "\n" hand "${HAND_lines}")
        string(REPLACE ";" "\n" helper "${HELPER_lines}")
        message(FATAL_ERROR "${label}: the reports differ\nby hand:\n${hand}\non OutputActivity:\n${helper}")
    endif()
    string(REPLACE ";" "\n" shown "${HAND_lines}")
    message("${label}:\n${shown}")
    foreach(line IN LISTS HAND_lines)
        if(line MATCHES "HOST_SET_PIN_STATUS index=[0-9]+ value=([0-9]+)")
            list(APPEND seen "status ${CMAKE_MATCH_1}")
        endif()
    endforeach()
    if(NOT HAND_lines MATCHES "HOST_SET_PIN_STATUS")
        list(APPEND seen "none")
    endif()
endforeach()
foreach(kind "status 0" "status 1" "status 2" "none")
    if(NOT kind IN_LIST seen)
        message(FATAL_ERROR "no scenario made a report of ${kind}")
    endif()
endforeach()
