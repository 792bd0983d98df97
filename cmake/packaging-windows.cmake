# The Windows zip: the three programs, a commented example of each settings file and a read-me,
# with Windows line ends on the text files so that every editor there shows their lines.

install(TARGETS OrrelinSrv OrrelinCli OrrelinHub RUNTIME DESTINATION .)

foreach(text OrrelinSrv.txt OrrelinCli.txt README-windows.txt)
    # @ONLY: the files hold no placeholders; the copy only changes their line ends.
    configure_file(${PROJECT_SOURCE_DIR}/dist/${text} ${PROJECT_BINARY_DIR}/dist/${text}
        @ONLY NEWLINE_STYLE CRLF)
    install(FILES ${PROJECT_BINARY_DIR}/dist/${text} DESTINATION .)
endforeach()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Orrelin)
set(CPACK_PACKAGE_VENDOR Orrelin)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Live camera streaming over one TCP connection")
# Debug information makes up most of a static program's size and is of no use to its users.
set(CPACK_STRIP_FILES ON)
include(CPack)
