# cmake -DCHECK=check_package.cmake -DDLL=dll -DFOREIGN=other-dll -DGUIDE=file
#       -DLICENSE=file -DPICTURE=file -DVERSION=x.y -DWORK=dir -DPYTHON=python
#       -DHOST=module-host.exe -DEMULATOR=wine -DFILTER=Biquad.dll -DPATCHES=dir
#       -P package_check_cases.cmake
# The package check on zips made here: a sound one passes, and each fault
# fails it with its own message. The zips hold one audio example,
# cutoff_sweep.wav, rendered here as the package renders it.
cmake_minimum_required(VERSION 3.25)
set(name Anal_LP_Coeff-${VERSION}-win32)

set(audio ${WORK}/audio)
file(REMOVE_RECURSE ${audio})
file(MAKE_DIRECTORY ${audio})
file(COPY ${DLL} ${FILTER} ${PATCHES}/cutoff_sweep.patch DESTINATION ${audio})
set(ENV{WINEDEBUG} -all)
execute_process(COMMAND ${EMULATOR} ${HOST} patch ${audio}/cutoff_sweep.patch --duration 2
        --wav ${audio}/cutoff_sweep.wav RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not render cutoff_sweep.patch (${rc})")
endif()
foreach(kind noise pcm16 silent short cut)
    execute_process(COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/wav_fixture.py ${kind} ${audio}/${kind}.wav
            ${audio}/cutoff_sweep.wav RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "could not write the ${kind} WAV fixture")
    endif()
endforeach()

# case(ID EXPECT-REGEX|PASS BUILT-DLL file-in-zip=source...)
function(case id expect built)
    set(dir ${WORK}/${id})
    file(REMOVE_RECURSE ${dir})
    file(MAKE_DIRECTORY ${dir}/stage/${name})
    foreach(entry IN LISTS ARGN)
        string(REPLACE "=" ";" entry "${entry}")
        list(GET entry 0 target)
        list(GET entry 1 source)
        get_filename_component(folder ${dir}/stage/${name}/${target} DIRECTORY)
        file(MAKE_DIRECTORY ${folder})
        file(COPY_FILE ${source} ${dir}/stage/${name}/${target})
    endforeach()
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${dir}/package.zip --format=zip ${name}
        WORKING_DIRECTORY ${dir}/stage RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${id}: could not make the zip")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -DZIP=${dir}/package.zip -DDLL=${built} -DNAME=${name}
            -DVERSION=${VERSION} -DWORK=${dir}/unpacked -DAUDIO=cutoff_sweep -DHOST=${HOST}
            -DEMULATOR=${EMULATOR} -DFILTER=${FILTER} -DPATCHES=${PATCHES} -P ${CHECK}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(expect STREQUAL "PASS")
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "${id}: the check failed a sound package:\n${out}")
        endif()
    elseif(rc EQUAL 0)
        message(FATAL_ERROR "${id}: the check passed a faulty package")
    elseif(NOT out MATCHES "${expect}")
        message(FATAL_ERROR "${id}: the check failed, but not with '${expect}':\n${out}")
    endif()
    message(STATUS "${id}: as expected")
endfunction()

set(base Anal_LP_Coeff.dll=${DLL} USER-GUIDE.txt=${GUIDE} LICENSE.txt=${LICENSE} response.png=${PICTURE})
set(sound ${base} audio/cutoff_sweep.wav=${audio}/cutoff_sweep.wav)
case(sound PASS ${DLL} ${sound})
case(foreign_dll "is not the built" ${DLL}
    Anal_LP_Coeff.dll=${FOREIGN} USER-GUIDE.txt=${GUIDE} LICENSE.txt=${LICENSE} response.png=${PICTURE}
    audio/cutoff_sweep.wav=${audio}/cutoff_sweep.wav)
case(no_version_resource "version resource has no FileVersion" ${FOREIGN}
    Anal_LP_Coeff.dll=${FOREIGN} USER-GUIDE.txt=${GUIDE} LICENSE.txt=${LICENSE} response.png=${PICTURE}
    audio/cutoff_sweep.wav=${audio}/cutoff_sweep.wav)
case(no_licence "the package holds" ${DLL}
    Anal_LP_Coeff.dll=${DLL} USER-GUIDE.txt=${GUIDE} response.png=${PICTURE} audio/cutoff_sweep.wav=${audio}/cutoff_sweep.wav)
case(extra_file "the package holds" ${DLL} ${sound} module-host.exe=${FOREIGN})
case(picture_not_png "no PNG picture" ${DLL}
    Anal_LP_Coeff.dll=${DLL} USER-GUIDE.txt=${GUIDE} LICENSE.txt=${LICENSE} response.png=${GUIDE}
    audio/cutoff_sweep.wav=${audio}/cutoff_sweep.wav)
case(guide_is_licence "USER-GUIDE.txt does not mention" ${DLL}
    Anal_LP_Coeff.dll=${DLL} USER-GUIDE.txt=${LICENSE} LICENSE.txt=${LICENSE} response.png=${PICTURE}
    audio/cutoff_sweep.wav=${audio}/cutoff_sweep.wav)
case(no_audio "the package holds" ${DLL} ${base})
case(audio_cut_short "is cut short or padded" ${DLL} ${base} audio/cutoff_sweep.wav=${audio}/cut.wav)
case(audio_not_float "is not 32-bit float at 44100 Hz" ${DLL} ${base} audio/cutoff_sweep.wav=${audio}/pcm16.wav)
case(audio_silent "is silent" ${DLL} ${base} audio/cutoff_sweep.wav=${audio}/silent.wav)
case(audio_too_short "lasts 0 s, not a few seconds" ${DLL} ${base} audio/cutoff_sweep.wav=${audio}/short.wav)
case(audio_not_rendered_by_the_dll "is not what the package's DLL renders" ${DLL} ${base}
    audio/cutoff_sweep.wav=${audio}/noise.wav)
case(audio_is_a_licence "is no plain WAV file" ${DLL} ${base} audio/cutoff_sweep.wav=${LICENSE})
