# cmake -DPYTHON=file -DSCRIPT=file -DGUIDE=file -DWORK=dir -DHOST=list -DMODULE=file
#       -P guide_tables_stale.cmake
# The guide's tables check on a copy of GUIDE with one figure changed (the
# resonance peak at Q 0 V, +0.00 dB by construction): it must fail and name
# the block.
cmake_minimum_required(VERSION 3.25)
file(READ ${GUIDE} guide)
string(FIND "${guide}" "+0.00" at)
if(at LESS 0)
    message(FATAL_ERROR "${GUIDE} holds no '+0.00' to change")
endif()
string(SUBSTRING "${guide}" 0 ${at} before)
math(EXPR after "${at} + 5")
string(SUBSTRING "${guide}" ${after} -1 rest)
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/USER-GUIDE.txt "${before}+0.01${rest}")
execute_process(COMMAND ${PYTHON} ${SCRIPT} --host ${HOST} --module ${MODULE} ${WORK}/USER-GUIDE.txt
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 1 OR NOT out MATCHES "the block 'Resonance peak in dB[^']*' differs from what the module gives")
    message(FATAL_ERROR "the check passed a guide with a changed figure (${rc}):\n${out}")
endif()

# And a copy without the CPU figure's processor line: the timed block is not
# remade, but it must be there, naming its processor.
string(REGEX REPLACE "\n  on [^\n]*\n" "\n" unnamed "${guide}")
if(unnamed STREQUAL guide)
    message(FATAL_ERROR "${GUIDE} holds no CPU figure naming its processor")
endif()
file(WRITE ${WORK}/USER-GUIDE.txt "${unnamed}")
execute_process(COMMAND ${PYTHON} ${SCRIPT} --host ${HOST} --module ${MODULE} ${WORK}/USER-GUIDE.txt
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 1 OR NOT out MATCHES "no block 'CPU per instance[^']*' naming its processor")
    message(FATAL_ERROR "the check passed a guide whose CPU figure names no processor (${rc}):\n${out}")
endif()
