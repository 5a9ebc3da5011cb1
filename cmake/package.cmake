# Debian package of the daemon, the subscriber client and the systemd unit, built by CPack:
#   cpack -G DEB --config <build>/CPackConfig.cmake    (or: make deb)
# The package's architecture is the target's (arm64, armhf in a cross build, from the
# toolchain file), its library dependencies come from dpkg-shlibdeps (libzmq5, libc6,
# libstdc++6, libgcc-s1), and its maintainer scripts enable, start and stop the service when
# systemd runs the machine.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pinpub)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_CONTACT "pinpub developers <pinpub@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "GPIO edges published over ZeroMQ")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Daemon that watches GPIO lines through sysfs and publishes every edge on a ZeroMQ XPUB
 socket on TCP port 12345, with pinpub-sub, a subscriber for the command line, and a systemd
 unit.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# The package's files go under /usr whatever prefix the build was configured with. CPack's
# DEB generator installs with this prefix and a DESTDIR of its staging folder, so the unit
# written at install time names /usr/bin/pinpub.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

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

include(CPack)
