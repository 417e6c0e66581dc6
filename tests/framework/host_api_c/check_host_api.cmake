# Compiles host_api_probe.c in one language mode and checks the outcome.
# -DCOMPILER=... -DFLAGS=a,b,... -DSOURCE_DIR=<repository> -DEXPECT=pass|fail
if(NOT COMPILER)
    message(FATAL_ERROR "no compiler for this mode was found at configure time")
endif()
string(REPLACE "," ";" FLAGS "${FLAGS}")
execute_process(
    COMMAND ${COMPILER} ${FLAGS} -ffreestanding -fsyntax-only -Wall -Wextra -pedantic -Werror
            -I${SOURCE_DIR} ${SOURCE_DIR}/tests/framework/host_api_c/host_api_probe.c
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(EXPECT STREQUAL "pass" AND NOT result EQUAL 0)
    message(FATAL_ERROR "host_api.h does not compile with ${COMPILER} ${FLAGS}:\n${output}")
elseif(EXPECT STREQUAL "fail")
    if(result EQUAL 0)
        message(FATAL_ERROR "${COMPILER} ${FLAGS} accepted a fault the header must reject")
    endif()
    if(NOT output MATCHES "${MESSAGE}")
        message(FATAL_ERROR "${COMPILER} ${FLAGS} failed, but not with \"${MESSAGE}\":\n${output}")
    endif()
endif()
