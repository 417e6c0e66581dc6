# A golden record made by the DLL under Wine, compared against the native
# library. Arguments: NATIVE_HOST, NATIVE_LIBRARY, WINDOWS_HOST,
# WINDOWS_LIBRARY, WORK_DIR. With NATIVE_PATCH and WINDOWS_PATCH (a patch
# that names its libraries without a suffix, beside each build's), the
# record is of the patch instead.
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS "${WINDOWS_HOST}" OR NOT EXISTS "${WINDOWS_LIBRARY}")
    message(FATAL_ERROR "${WINDOWS_HOST} or ${WINDOWS_LIBRARY} is missing: build the win32 preset first, "
        "or set MODULE_WIN32_BIN_DIR empty to leave this test out.")
endif()
find_program(WINE wine REQUIRED)
set(ENV{WINEDEBUG} "-all")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(record windows.golden)
set(recorded "${WINDOWS_LIBRARY}")
set(how --level 3 --seed 7)
set(compared "${NATIVE_LIBRARY}")
if(WINDOWS_PATCH)
    set(record windows_patch.golden)
    set(recorded --patch "${WINDOWS_PATCH}")
    set(how --duration 0.5)
    set(compared --patch "${NATIVE_PATCH}")
endif()
file(REMOVE "${WORK_DIR}/${record}")
execute_process(COMMAND "${WINE}" "${WINDOWS_HOST}" record ${recorded} ${record} ${how}
    WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "recording under Wine failed (${result})")
endif()
execute_process(COMMAND "${NATIVE_HOST}" compare ${compared} ${record}
    WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the native library differs from the DLL's record (${result})")
endif()
