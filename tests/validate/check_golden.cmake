# module-host compare LIBRARY GOLDEN: the exit code EXPECT_EXIT and one line
# of output matching EXPECT (any number of lines with ANY_LINES). With DAMAGE
# (a kind of fixtures/golden_damage.py, run by PYTHON) the file compared is
# made from the golden file in WORK_DIR first.
cmake_minimum_required(VERSION 3.25)
set(file ${GOLDEN})
if(DAMAGE)
    file(MAKE_DIRECTORY ${WORK_DIR})
    set(file ${WORK_DIR}/${DAMAGE}.golden)
    execute_process(COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/fixtures/golden_damage.py ${DAMAGE} ${GOLDEN} ${file}
        RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "could not write the damaged copy ${file}")
    endif()
endif()
execute_process(COMMAND ${EMULATOR} ${PROGRAM} compare ${LIBRARY} ${file}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc STREQUAL "${EXPECT_EXIT}")
    message(FATAL_ERROR "exit code ${rc}, expected ${EXPECT_EXIT}")
endif()
string(STRIP "${out}${err}" text)
string(REGEX MATCHALL "\n" lines "${text}")
list(LENGTH lines breaks)
if(NOT breaks EQUAL 0 AND NOT ANY_LINES)
    message(FATAL_ERROR "more than one line of output")
endif()
if(NOT text MATCHES "${EXPECT}")
    message(FATAL_ERROR "output does not match '${EXPECT}'")
endif()
