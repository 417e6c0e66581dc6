# cmake -DCHECK=check_package.cmake -DDLL=dll -DFOREIGN=other-dll -DGUIDE=file
#       -DLICENSE=file -DPICTURE=file -DVERSION=x.y -DWORK=dir -P package_check_cases.cmake
# The package check on zips made here: a sound one passes, and each fault
# fails it with its own message.
cmake_minimum_required(VERSION 3.25)
set(name Anal_LP_Coeff-${VERSION}-win32)

# case(ID EXPECT-REGEX|PASS BUILT-DLL file-in-zip=source...)
function(case id expect built)
    set(dir ${WORK}/${id})
    file(REMOVE_RECURSE ${dir})
    file(MAKE_DIRECTORY ${dir}/stage/${name})
    foreach(entry IN LISTS ARGN)
        string(REPLACE "=" ";" entry "${entry}")
        list(GET entry 0 target)
        list(GET entry 1 source)
        file(COPY_FILE ${source} ${dir}/stage/${name}/${target})
    endforeach()
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${dir}/package.zip --format=zip ${name}
        WORKING_DIRECTORY ${dir}/stage RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${id}: could not make the zip")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -DZIP=${dir}/package.zip -DDLL=${built} -DNAME=${name}
            -DVERSION=${VERSION} -DWORK=${dir}/unpacked -P ${CHECK}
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

set(sound Anal_LP_Coeff.dll=${DLL} USER-GUIDE.txt=${GUIDE} LICENSE.txt=${LICENSE} response.png=${PICTURE})
case(sound PASS ${DLL} ${sound})
case(foreign_dll "is not the built" ${DLL}
    Anal_LP_Coeff.dll=${FOREIGN} USER-GUIDE.txt=${GUIDE} LICENSE.txt=${LICENSE} response.png=${PICTURE})
case(no_version_resource "version resource has no FileVersion" ${FOREIGN}
    Anal_LP_Coeff.dll=${FOREIGN} USER-GUIDE.txt=${GUIDE} LICENSE.txt=${LICENSE} response.png=${PICTURE})
case(no_licence "the package holds" ${DLL}
    Anal_LP_Coeff.dll=${DLL} USER-GUIDE.txt=${GUIDE} response.png=${PICTURE})
case(extra_file "the package holds" ${DLL} ${sound} module-host.exe=${FOREIGN})
case(picture_not_png "no PNG picture" ${DLL}
    Anal_LP_Coeff.dll=${DLL} USER-GUIDE.txt=${GUIDE} LICENSE.txt=${LICENSE} response.png=${GUIDE})
case(guide_is_licence "USER-GUIDE.txt does not mention" ${DLL}
    Anal_LP_Coeff.dll=${DLL} USER-GUIDE.txt=${LICENSE} LICENSE.txt=${LICENSE} response.png=${PICTURE})
