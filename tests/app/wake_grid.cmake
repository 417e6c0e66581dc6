# cmake -DPROGRAM=module-host [-DEMULATOR=wine] -DPATCH=file -DWORK=dir -P wake_grid.cmake
# PATCH: lp's Cutoff goes static at 100, so lp sleeps, and an input file
# steps it at 1000 with a one-off status there that wakes it. The run is
# made twice, blocks of 64: sleeping and with --keep-calling. What the
# scheduler must do at the wake: OPC_RESYNC_CLOCK before the process call,
# so that the one-off lands at 1000 on the host's clock, and the first
# coefficient change is on the next point of lp's grid. lp's 17-sample grid
# counts the samples it processed, and runs on from there after a sleep:
# the change comes on the first point at or after 1000 of that grid, which
# is not where the clock's grid (the --keep-calling run's) puts it.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
foreach(run sleeping keep_calling)
    set(extra "")
    if(run STREQUAL "keep_calling")
        set(extra --keep-calling)
    endif()
    execute_process(COMMAND ${EMULATOR} ${PROGRAM} patch ${PATCH} --samples 1536 --block 64 --csv ${WORK}/${run}.csv
            --trace-file ${WORK}/${run}.trace ${extra}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "the ${run} run failed (${rc}):\n${out}")
    endif()
    # The first sample at or after 1000 where lp.a0 changes.
    file(STRINGS ${WORK}/${run}.csv rows)
    list(REMOVE_AT rows 0)
    set(last "")
    set(changed_${run} "")
    foreach(row IN LISTS rows)
        string(REPLACE "," ";" fields "${row}")
        list(GET fields 0 sample)
        list(GET fields 1 value)
        if(sample GREATER_EQUAL 1000 AND NOT value STREQUAL last AND changed_${run} STREQUAL "")
            set(changed_${run} ${sample})
        endif()
        set(last "${value}")
    endforeach()
    if(changed_${run} STREQUAL "")
        message(FATAL_ERROR "in the ${run} run lp.a0 never changes after 1000")
    endif()
endforeach()

file(READ ${WORK}/sleeping.trace trace)
if(NOT trace MATCHES "lp @([0-9]+) sleep: ")
    message(FATAL_ERROR "lp never slept:\n${trace}")
endif()
set(processed ${CMAKE_MATCH_1}) # from 0 to its sleep, lp processed every sample
if(NOT trace MATCHES "lp @([0-9]+) wake\r?\nlp @[0-9]+ dispatch OPC_RESYNC_CLOCK\r?\nlp @[0-9]+ callback HOST_GET_SAMPLE_CLOCK [^\n]*-> ([0-9]+)\r?\n")
    message(FATAL_ERROR "no OPC_RESYNC_CLOCK, answered with the host's clock, right after the wake:\n${trace}")
endif()
set(woken ${CMAKE_MATCH_1})
if(NOT CMAKE_MATCH_2 EQUAL woken)
    message(FATAL_ERROR "the resync read the clock ${CMAKE_MATCH_2}, the host is at ${woken}")
endif()

# Grid points: the clock's at multiples of 17; lp's, after the wake, where
# the samples it has processed, counted from the wake's block on, make a
# multiple of 17.
math(EXPR clock_grid "(1000 + 16) / 17 * 17")
math(EXPR ahead "(17 - (${processed} % 17)) % 17") # samples from the wake to lp's next point
math(EXPR own_grid "${woken} + ${ahead}")
while(own_grid LESS 1000)
    math(EXPR own_grid "${own_grid} + 17")
endwhile()
message(STATUS "slept from ${processed} to ${woken}: the change at ${changed_sleeping} (lp's grid: ${own_grid}), "
    "with --keep-calling at ${changed_keep_calling} (the clock's: ${clock_grid})")
if(NOT changed_keep_calling EQUAL clock_grid)
    message(FATAL_ERROR "with --keep-calling the change is at ${changed_keep_calling}, not at ${clock_grid}")
endif()
if(NOT changed_sleeping EQUAL own_grid)
    message(FATAL_ERROR "after the wake the change is at ${changed_sleeping}, not on lp's grid at ${own_grid}")
endif()
if(own_grid EQUAL clock_grid)
    message(FATAL_ERROR "this patch puts both grids' points at ${own_grid}: it shows no difference")
endif()
