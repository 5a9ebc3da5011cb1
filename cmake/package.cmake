# Debian package of the daemon, the subscriber client and the systemd unit, built by CPack:
#   cpack -G DEB --config <build>/CPackConfig.cmake    (or: make deb)
# The package's version is the project's, its architecture the target's (arm64, armhf in a
# cross build, from the toolchain file), its library dependencies come from dpkg-shlibdeps
# (libzmq5, libc6, libstdc++6, libgcc-s1). Its programs are stripped; the build folder's
# own pinpub and pinpub-sub keep their symbols, and their build ID is the packaged one's,
# so they debug a core dump of the packaged program. Its maintainer scripts
# (packaging/debian) enable and start the service as Debian's generated scripts do.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pinpub)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(PINPUB_MAINTAINER "pinpub developers <pinpub@example.org>")
set(CPACK_PACKAGE_CONTACT "${PINPUB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "GPIO edges published over ZeroMQ")
# CPack indents each line by one space; lines stay within 80 columns.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Daemon that watches GPIO lines through sysfs and publishes every edge on a
ZeroMQ XPUB socket on TCP port 12345, with pinpub-sub, a subscriber for the
command line, and a systemd unit.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# The package's files go under /usr whatever prefix the build was configured with. CPack's
# DEB generator installs with this prefix and a DESTDIR of its staging folder, so the unit
# written at install time names /usr/bin/pinpub.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Stripped by the install with the target's own strip (CMAKE_STRIP, also in cross builds).
# (CPack's split into a -dbgsym package is not used: the one of CMake 3.25 lists its files
# in md5sums by their staging paths, which dpkg --verify and lintian reject.)
set(CPACK_STRIP_FILES ON)

if(CMAKE_CROSSCOMPILING)
  if(NOT PINPUB_DEB_ARCH)
    message(FATAL_ERROR "cross build without PINPUB_DEB_ARCH: use a toolchain file of cmake/toolchains")
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${PINPUB_DEB_ARCH})
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
# Maintainer scripts 0755, control files 0644, as dpkg expects.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# A Debian package without its own source package carries its changelog in the
# documentation folder, compressed without a time stamp. The date is the build's
# (SOURCE_DATE_EPOCH when it is set, for a reproducible package).
string(TIMESTAMP PINPUB_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${CMAKE_BINARY_DIR}/package-files/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/package-files/changelog RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip of the package's changelog failed")
endif()
install(FILES ${CMAKE_BINARY_DIR}/package-files/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

include(CPack)
