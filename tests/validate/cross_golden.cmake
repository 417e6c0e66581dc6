# A golden record made by the DLL under Wine, compared against the native
# library. Arguments: NATIVE_HOST, NATIVE_LIBRARY, WINDOWS_HOST,
# WINDOWS_LIBRARY, WORK_DIR.
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS "${WINDOWS_HOST}" OR NOT EXISTS "${WINDOWS_LIBRARY}")
    message(FATAL_ERROR "${WINDOWS_HOST} or ${WINDOWS_LIBRARY} is missing: build the win32 preset first, "
        "or set MODULE_WIN32_BIN_DIR empty to leave this test out.")
endif()
find_program(WINE wine REQUIRED)
set(ENV{WINEDEBUG} "-all")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(record windows.golden)
file(REMOVE "${WORK_DIR}/${record}")
execute_process(COMMAND "${WINE}" "${WINDOWS_HOST}" record "${WINDOWS_LIBRARY}" ${record} --level 3 --seed 7
    WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "recording under Wine failed (${result})")
endif()
execute_process(COMMAND "${NATIVE_HOST}" compare "${NATIVE_LIBRARY}" ${record}
    WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the native library differs from the DLL's record (${result})")
endif()
