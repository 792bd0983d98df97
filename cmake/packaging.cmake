# Install rules and the Debian package: the two programs, a commented example of each settings
# file and the README, with the package's library dependencies read from the programs themselves.
include(GNUInstallDirs)

install(TARGETS OrrelinSrv OrrelinCli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Debian keeps a package's documents under its package name, in lower case.
set(orrelin_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/orrelin)
install(FILES README.md DESTINATION ${orrelin_docdir})
install(FILES dist/OrrelinSrv.txt dist/OrrelinCli.txt DESTINATION ${orrelin_docdir}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orrelin)
set(CPACK_PACKAGE_VENDOR Orrelin)
set(CPACK_PACKAGE_CONTACT "Orrelin developers <dev@orrelin.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live camera streaming over one TCP connection")
set(CPACK_PACKAGE_DESCRIPTION
    "OrrelinSrv opens a camera, finds the pixels that changed since the last\n\
frame and sends each frame to one client over TCP, as a whole JPEG picture\n\
or as the list of changed pixels; its preview window shows the changes and\n\
the bytes sent. OrrelinCli connects to it, rebuilds the picture and shows it.\n\
Each program reads its settings from a text file in its working directory;\n\
commented examples are in /usr/share/doc/orrelin/examples.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
# Depends: the shared libraries the programs link (OpenCV and what it needs), found by
# dpkg-shlibdeps. The window toolkit's platform plugins come with those libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# GStreamer's elements are loaded at run time, so no library dependency names them: pipeline
# sources (ORRELIN_SOURCE) need the base and good plugin sets.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good")

include(CPack)
