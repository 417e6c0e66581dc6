# cmake -DHOST=module-host -DPATCH=x.patch -DWINDOWS_HOST=module-host.exe
#       -DWINDOWS_PATCH=x.patch -DWORK=dir -P same_csv.cmake
# Renders a shipped patch natively and under Wine: the CSV files are the
# same bytes, LF line ends on both.
cmake_minimum_required(VERSION 3.25)
foreach(file ${WINDOWS_HOST} ${WINDOWS_PATCH})
    if(NOT EXISTS ${file})
        message(FATAL_ERROR "${file} is missing. Build the win32 preset first, or point MODULE_WIN32_BIN_DIR "
            "at a win32 build's bin folder (set it empty to leave this test out).")
    endif()
endforeach()
find_program(WINE wine REQUIRED)
set(ENV{WINEDEBUG} "-all")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${HOST} patch ${PATCH} --duration 0.5 --csv ${WORK}/native.csv
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the native run failed (${rc}):\n${out}")
endif()
execute_process(COMMAND ${WINE} ${WINDOWS_HOST} patch ${WINDOWS_PATCH} --duration 0.5 --csv ${WORK}/windows.csv
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the run under Wine failed (${rc}):\n${out}")
endif()
file(READ ${WORK}/windows.csv windows HEX)
if(windows MATCHES "0d0a")
    message(FATAL_ERROR "the CSV under Wine has CR LF line ends")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/native.csv ${WORK}/windows.csv RESULT_VARIABLE differ)
if(differ)
    message(FATAL_ERROR "the CSV files differ: ${WORK}/native.csv and ${WORK}/windows.csv")
endif()
