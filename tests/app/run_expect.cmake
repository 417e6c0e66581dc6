# Runs PROGRAM (under EMULATOR when set) with ARGS ("|"-separated) and
# checks its exit code against EXPECT_CODE and its stdout and stderr
# together against the regular expression EXPECT_OUTPUT. WORK, a folder
# made empty first, stands for itself in ARGS; a test that fails must
# leave nothing in it.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
string(REPLACE "WORK/" "${WORK}/" ARGS "${ARGS}")
string(REPLACE "|" ";" arguments "${ARGS}")
set(command ${PROGRAM} ${arguments})
if(EMULATOR)
    set(command ${EMULATOR} ${command})
endif()
execute_process(COMMAND ${command} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(output "${out}${err}")
if(NOT code STREQUAL EXPECT_CODE)
    message(FATAL_ERROR "exit code ${code}, expected ${EXPECT_CODE}\n${output}")
endif()
if(NOT output MATCHES "${EXPECT_OUTPUT}")
    message(FATAL_ERROR "output does not match '${EXPECT_OUTPUT}':\n${output}")
endif()
if(NOT code STREQUAL "0")
    file(GLOB left "${WORK}/*" "${WORK}/.*")
    if(left)
        message(FATAL_ERROR "a failed run left files behind: ${left}")
    endif()
endif()
file(REMOVE_RECURSE "${WORK}")
message(STATUS "exit ${code}: ${output}")
