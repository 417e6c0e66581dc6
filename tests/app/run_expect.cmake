# Runs PROGRAM (under EMULATOR when set) with ARGS ("|"-separated) and
# checks its exit code against EXPECT_CODE and its stdout and stderr
# together against the regular expression EXPECT_OUTPUT.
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
message(STATUS "exit ${code}: ${output}")
