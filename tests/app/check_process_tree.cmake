# Runs PROGRAM (under EMULATOR when set) with ARGS ("|"-separated) and a
# module that starts a process meant to outlive it, which appends to the
# file $HOSTILE_HEARTBEAT while it lives. Checks the exit code against
# EXPECT_CODE, that the process started, and that it no longer runs once
# PROGRAM has ended: the file stops growing.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(beat "${WORK}/beat")
string(REPLACE "WORK/" "${WORK}/" ARGS "${ARGS}")
string(REPLACE "|" ";" arguments "${ARGS}")
set(command ${PROGRAM} ${arguments})
if(EMULATOR)
    set(command ${EMULATOR} ${command})
endif()
# Into files, not pipes: a process that outlives the program and holds its
# streams must not keep this script waiting.
execute_process(COMMAND ${CMAKE_COMMAND} -E env "HOSTILE_HEARTBEAT=${beat}" ${command}
    RESULT_VARIABLE code OUTPUT_FILE "${WORK}/stdout" ERROR_FILE "${WORK}/stderr")
file(READ "${WORK}/stdout" out)
file(READ "${WORK}/stderr" err)
if(NOT code STREQUAL EXPECT_CODE)
    message(FATAL_ERROR "exit code ${code}, expected ${EXPECT_CODE}\n${out}${err}")
endif()
if(NOT EXISTS "${beat}")
    message(FATAL_ERROR "the module's process never started:\n${out}${err}")
endif()
# A beat that was on its way when the program ended may still land.
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 0.3)
file(SIZE "${beat}" before)
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 0.6)
file(SIZE "${beat}" after)
if(NOT before EQUAL after)
    message(FATAL_ERROR "the process the module started outlived the program: its heartbeat grew from ${before} to ${after} bytes")
endif()
file(REMOVE_RECURSE "${WORK}")
message(STATUS "exit ${code}; the module's process ended with it (${after} beats)")
