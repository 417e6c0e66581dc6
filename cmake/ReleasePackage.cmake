# `cmake --build --preset win32 --target package`: the zip a musician
# installs from, Anal_LP_Coeff-VERSION-win32.zip, holding the DLL, the user
# guide, the response picture and the licence. Its files are a component of
# their own that a plain `cmake --install` leaves out.
set(MODULE_RELEASE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win32)

configure_file(release/USER-GUIDE.txt ${CMAKE_CURRENT_BINARY_DIR}/release/USER-GUIDE.txt @ONLY NEWLINE_STYLE CRLF)
configure_file(LICENSE ${CMAKE_CURRENT_BINARY_DIR}/release/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
install(TARGETS Anal_LP_Coeff RUNTIME DESTINATION . COMPONENT release EXCLUDE_FROM_ALL)
install(FILES
        ${CMAKE_CURRENT_BINARY_DIR}/release/USER-GUIDE.txt
        ${CMAKE_CURRENT_BINARY_DIR}/release/LICENSE.txt
        release/response.png
    DESTINATION . COMPONENT release EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ${MODULE_RELEASE_NAME})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_CURRENT_BINARY_DIR};${PROJECT_NAME};release;/")
include(CPack)
