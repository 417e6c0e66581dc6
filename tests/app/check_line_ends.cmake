# Every text module-host writes ends its lines with LF alone, on both builds:
# the files of --csv and --trace-file, validate's --json and --junit, --csv on
# standard output, its own text on standard output and on standard error. PROGRAM, EMULATOR, LIBRARY, WORK.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(runs
    "render.csv|render ${LIBRARY} --samples 64 --csv ${WORK}/render.csv --trace-file ${WORK}/render.trace"
    "response.csv|response ${LIBRARY} --points 5 --csv ${WORK}/response.csv"
    "render.stdout|render ${LIBRARY} --samples 64 --csv -"
    "info.stdout|info ${LIBRARY}"
    "validate.stdout|validate ${LIBRARY} --only loading --json ${WORK}/validate.json --junit ${WORK}/validate.xml"
    "usage.stderr|render ${LIBRARY} --set Nope=1")
foreach(run IN LISTS runs)
    string(FIND "${run}" "|" bar)
    string(SUBSTRING "${run}" 0 ${bar} name)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${run}" ${bar} -1 args)
    separate_arguments(args UNIX_COMMAND "${args}")
    execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${args}
        OUTPUT_FILE ${WORK}/${name}.stdout ERROR_FILE ${WORK}/${name}.stderr RESULT_VARIABLE code)
    if(name STREQUAL "usage.stderr")
        set(expected 2)
    else()
        set(expected 0)
    endif()
    if(NOT code STREQUAL "${expected}")
        message(FATAL_ERROR "${name}: exit code ${code}, expected ${expected}")
    endif()
endforeach()
foreach(file render.csv render.trace response.csv render.stdout.stdout info.stdout.stdout validate.json validate.xml
        usage.stderr.stderr)
    file(READ ${WORK}/${file} bytes HEX)
    if(bytes STREQUAL "")
        message(FATAL_ERROR "${file} is empty")
    endif()
    if(NOT bytes MATCHES "0a$")
        message(FATAL_ERROR "${file} does not end with LF")
    endif()
    # A CR at a byte's place, not across two.
    if(bytes MATCHES "^(..)*0d")
        message(FATAL_ERROR "${file} holds a CR")
    endif()
    message("${file}: LF alone")
endforeach()
