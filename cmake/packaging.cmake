# Install rules and the Debian package: the three programs, a commented example of each settings
# file, the README and the services of the server and the hub, with the package's library
# dependencies read from the programs themselves.
include(GNUInstallDirs)

install(TARGETS OrrelinSrv OrrelinCli OrrelinHub RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Debian keeps a package's documents under its package name, in lower case.
set(orrelin_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/orrelin)
install(FILES README.md DESTINATION ${orrelin_docdir})
install(FILES dist/OrrelinSrv.txt dist/OrrelinCli.txt dist/cameras
    DESTINATION ${orrelin_docdir}/examples)
# The server's service starts from this settings file, and the hub's from this cameras file (both
# copied into place by the maintainer scripts when missing); systems may leave out /usr/share/doc.
install(FILES dist/OrrelinSrv.txt dist/cameras DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/orrelin)
# The services, installed but neither enabled nor started; the maintainer scripts make their
# system user and working folders under /var/lib/orrelin. orrelin-server@NAME runs one server for
# each camera.
install(FILES dist/systemd/orrelin-server.service dist/systemd/orrelin-server@.service
    dist/systemd/orrelin-hub.service DESTINATION lib/systemd/system)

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
OrrelinHub takes the server's stream once and serves it to many viewers: a\n\
browser page, MJPEG, a snapshot URL, WebSocket and RTSP, private by default.\n\
Each program reads its settings from a text file in its working directory;\n\
commented examples are in /usr/share/doc/orrelin/examples. Services for the\n\
server and the hub are installed but not started.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
# Depends: the shared libraries the programs link (OpenCV and what it needs), found by
# dpkg-shlibdeps. The window toolkit's platform plugins come with those libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# GStreamer's elements are loaded at run time, so no library dependency names them: pipeline
# sources (ORRELIN_SOURCE) need the base and good plugin sets.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good")

set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/postinst
    ${PROJECT_SOURCE_DIR}/cmake/debian/prerm ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
