# cmake -DHOST=module-host -DLIBRARY=Biquad.so -DWINDOWS_HOST=module-host.exe
#       -DWINDOWS_LIBRARY=Biquad.dll -DWORK=dir -P same_bits.cmake
# Records the native library's run at level 10 and compares the DLL under
# Wine against it: the same bits on both builds, every output sample and
# callback of every scenario.
cmake_minimum_required(VERSION 3.25)
foreach(file ${WINDOWS_HOST} ${WINDOWS_LIBRARY})
    if(NOT EXISTS ${file})
        message(FATAL_ERROR "${file} is missing. Build the win32 preset first, or point MODULE_WIN32_BIN_DIR "
            "at a win32 build's bin folder (set it empty to leave this test out).")
    endif()
endforeach()
find_program(WINE wine REQUIRED)
set(ENV{WINEDEBUG} "-all")
file(MAKE_DIRECTORY ${WORK})
set(record ${WORK}/native.golden)
file(REMOVE ${record})
execute_process(COMMAND ${HOST} record ${LIBRARY} ${record} --level 10
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "recording the native library failed (${rc}):\n${out}")
endif()
execute_process(COMMAND ${WINE} ${WINDOWS_HOST} compare ${WINDOWS_LIBRARY} ${record}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")
if(NOT rc EQUAL 0 OR NOT out MATCHES "IDENTICAL: ")
    message(FATAL_ERROR "the DLL under Wine differs from the native library (${rc})")
endif()
