# Runs the Windows coefficient sweep under Wine, then the native one against
# its file. Arguments: NATIVE, WINDOWS (the .exe), WORK_DIR, SEED, COUNT.
if(NOT EXISTS "${WINDOWS}")
    message(FATAL_ERROR
        "The Windows sweep program ${WINDOWS} is missing. Build the win32 preset first "
        "(cmake --preset win32 && cmake --build build/win32), or point MODULE_WIN32_BIN_DIR "
        "at a win32 build's bin folder (set it empty to leave this test out).")
endif()
find_program(WINE wine REQUIRED)
set(ENV{WINEDEBUG} "-all")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(records "sweep-${SEED}-${COUNT}.bin")
file(REMOVE "${WORK_DIR}/${records}")

# A relative name: Wine resolves it against the working folder.
execute_process(COMMAND "${WINE}" "${WINDOWS}" --seed ${SEED} --count ${COUNT} --out ${records}
    WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "The Windows sweep failed (${result}).")
endif()
execute_process(COMMAND "${NATIVE}" --seed ${SEED} --count ${COUNT} --compare ${records}
    WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "Native and Windows coefficients differ (${result}); see above.")
endif()
file(REMOVE "${WORK_DIR}/${records}")
