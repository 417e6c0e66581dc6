# `cmake --build --preset win32 --target package`: the zip a musician
# installs from, Anal_LP_Coeff-VERSION-win32.zip, holding the DLL, the user
# guide, the response picture, the licence and audio/, the shipped patches
# rendered. Its files are a component of their own that a plain
# `cmake --install` leaves out.
set(MODULE_RELEASE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win32)

configure_file(release/USER-GUIDE.txt ${CMAKE_CURRENT_BINARY_DIR}/release/USER-GUIDE.txt @ONLY NEWLINE_STYLE CRLF)
configure_file(LICENSE ${CMAKE_CURRENT_BINARY_DIR}/release/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
install(TARGETS Anal_LP_Coeff RUNTIME DESTINATION . COMPONENT release EXCLUDE_FROM_ALL)
install(FILES
        ${CMAKE_CURRENT_BINARY_DIR}/release/USER-GUIDE.txt
        ${CMAKE_CURRENT_BINARY_DIR}/release/LICENSE.txt
        release/response.png
    DESTINATION . COMPONENT release EXCLUDE_FROM_ALL)

# The audio examples, made as the zip is: each shipped patch rendered by this
# build's module-host.exe (under Wine, the build's emulator) from a folder
# holding copies of the DLL the zip holds and of the Biquad example, for
# MODULE_RELEASE_AUDIO_SECONDS. A render that fails fails the package.
set(MODULE_RELEASE_AUDIO_SECONDS 4)
set(MODULE_RELEASE_AUDIO cutoff_sweep gain_comp modulation q_values)
set(MODULE_RELEASE_PATCHES "")
foreach(name IN LISTS MODULE_RELEASE_AUDIO)
    list(APPEND MODULE_RELEASE_PATCHES ${CMAKE_CURRENT_SOURCE_DIR}/examples/patches/${name}.patch)
endforeach()
set(render ${CMAKE_CURRENT_BINARY_DIR}/release/render)
install(CODE "
    set(ENV{WINEDEBUG} -all)
    file(REMOVE_RECURSE \"${render}\")
    file(MAKE_DIRECTORY \"${render}\")
    file(COPY \"$<TARGET_FILE:Anal_LP_Coeff>\" \"$<TARGET_FILE:Biquad>\" ${MODULE_RELEASE_PATCHES}
        DESTINATION \"${render}\")
    foreach(name ${MODULE_RELEASE_AUDIO})
        execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} \"$<TARGET_FILE:module-host>\" patch
                \"${render}/\${name}.patch\" --duration ${MODULE_RELEASE_AUDIO_SECONDS} --wav \"${render}/\${name}.wav\"
            RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR \"rendering examples/patches/\${name}.patch for the package failed (\${rc}):\n\${out}\")
        endif()
        file(INSTALL \"${render}/\${name}.wav\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/audio\")
    endforeach()
    " COMPONENT release EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ${MODULE_RELEASE_NAME})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_CURRENT_BINARY_DIR};${PROJECT_NAME};release;/")
include(CPack)
