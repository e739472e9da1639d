# `cpack -G DEB` in the build tree makes zarbo_VERSION_ARCH.deb from the
# install rules, under /usr: the module for Debian's Python, the launcher,
# the pages and the service unit, which stays disabled until the admin
# enables it. Depends: is what dpkg-shlibdeps finds the binaries linking,
# plus the interpreter the module was built for and the launcher's imports.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zarbo)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The rules that choose by the prefix see /usr itself, and the unit's rule
# writes through DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "zarbo maintainers <maintainers@zarbo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live audio analysis and light show server")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[zarbo records sound from an ALSA capture device, analyses it every 16 ms
(mel spectrum and volume, tempo, beats) and streams the results to browsers
and phones over gRPC and gRPC-Web. It serves its own viewer and controller
pages and drives LED strips through a small serial board.

This package holds the Python module, the zarbo-serve launcher with its
systemd unit (disabled until enabled), zarbo-analyze for sound files, the
web pages and the protocol's .proto files.]=])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
math(EXPR zarbo_next_python_minor "${Python3_VERSION_MINOR} + 1")
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "python3 (>= 3.${Python3_VERSION_MINOR}~), python3 (<< 3.${zarbo_next_python_minor}), python3-grpcio, python3-protobuf")
# The QR code of the controller address on a terminal; the address is printed without it too.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-qrcode")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/deb/postinst
    ${CMAKE_CURRENT_LIST_DIR}/deb/prerm
    ${CMAKE_CURRENT_LIST_DIR}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/man_pages.cmake)

# Debian's policy asks every package for its copyright and a compressed
# changelog in /usr/share/doc/zarbo.
string(TIMESTAMP zarbo_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/changelog.in
               ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
install(CODE "
  execute_process(COMMAND gzip -9nc \"${CMAKE_BINARY_DIR}/packaging/changelog\"
                  OUTPUT_FILE \"${CMAKE_BINARY_DIR}/packaging/changelog.gz\"
                  COMMAND_ERROR_IS_FATAL ANY)
")
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz
              ${CMAKE_CURRENT_LIST_DIR}/deb/copyright
        DESTINATION share/doc/zarbo)

include(CPack)
