# The activity group on LIBRARY at LEVEL: its sleep check passes, and in
# every case with every input static and long blocks the module asked to
# sleep within the group's bound (a module whose output settles in under
# two seconds, at level 10).
cmake_minimum_required(VERSION 3.25)
set(json ${REPORT}.json)
file(REMOVE ${json})
execute_process(COMMAND ${EMULATOR} ${PROGRAM} validate ${LIBRARY} --only activity --level ${LEVEL} --json ${json}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc STREQUAL "0")
    message(FATAL_ERROR "exit code ${rc}, expected 0")
endif()
file(READ ${json} report)
string(JSON detail GET "${report}" checks 0 detail)
string(JSON check GET "${report}" checks 0 check)
if(NOT check MATCHES "^sleep is asked for only"
        OR NOT detail MATCHES "of the ([1-9][0-9]*) with every input static and blocks of 64 or more, ([0-9]+) did"
        OR NOT CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2)
    message(FATAL_ERROR "not every settling case reached a sleep request: '${check}': '${detail}'")
endif()
