# Install rules: pinpub, pinpub-sub and pinpub-mqtt in bin, their manual pages
# (cmake/man-pages.cmake), the README and the copyright statement in the documentation folder,
# and the systemd units pinpub.service, pinpub-gpio.target and pinpub-mqtt.service (inactive
# until /etc/pinpub/mqtt.conf exists) where the system's systemd reads units, whatever the
# prefix:
# - PINPUB_UNIT_DIR when it is given (a relative folder is taken under the prefix);
# - else <prefix>/lib/systemd/system for the prefix /usr (the Debian package too: systemd
#   reads /usr/lib/systemd/system on every Debian release, and the package's file keeps one
#   path across them);
# - else systemd's own folder for packages' units, pkg-config's systemdsystemunitdir of
#   systemd.pc (/lib/systemd/system on Debian 12), so that `make install PREFIX=/opt/pinpub`
#   is followed by `systemctl enable --now pinpub` as with any other prefix.
# The udev rule 70-pinpub.rules, which pulls in pinpub-gpio.target for each GPIO chip, goes
# beside the units: <dir>/udev/rules.d for a unit folder <dir>/systemd/system.
# The unit names the installed program by its full path, so it is written at install time,
# with the prefix of that install: `cmake --install build --prefix /opt/pinpub` gets
# ExecStart=/opt/pinpub/bin/pinpub, a Debian package ExecStart=/usr/bin/pinpub, whatever
# prefix the build was configured with. `make uninstall` removes what the last install put
# down (cmake/uninstall.cmake, from CMake's install_manifest.txt).
include(GNUInstallDirs)

install(TARGETS pinpub pinpub-sub pinpub-mqtt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(PINPUB_UNIT_DIR "" CACHE STRING
    "Folder of the systemd unit (relative: under the install prefix; empty: systemd's own, see cmake/install.cmake)")
pkg_get_variable(pinpub_systemd_unit_dir systemd systemdsystemunitdir)
if(NOT PINPUB_UNIT_DIR AND NOT pinpub_systemd_unit_dir)
  # No systemd.pc (scripts/install-deps installs it): the folder systemd reads on every release.
  set(pinpub_systemd_unit_dir /usr/lib/systemd/system)
  message(STATUS "pkg-config knows no systemdsystemunitdir: pinpub.service outside /usr goes to ${pinpub_systemd_unit_dir}")
endif()
install(CODE "
  set(PINPUB_EXEC \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pinpub\")
  set(PINPUB_MQTT_EXEC \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pinpub-mqtt\")
  set(PINPUB_DOC_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  set(unit_dir \"${PINPUB_UNIT_DIR}\")
  if(unit_dir AND NOT IS_ABSOLUTE \"\${unit_dir}\")
    set(unit_dir \"\${CMAKE_INSTALL_PREFIX}/\${unit_dir}\")
  elseif(NOT unit_dir AND CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(unit_dir /usr/lib/systemd/system)
  elseif(NOT unit_dir)
    set(unit_dir \"${pinpub_systemd_unit_dir}\")
  endif()
  foreach(unit pinpub pinpub-mqtt)
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/\${unit}.service.in\"
                   \"${CMAKE_BINARY_DIR}/install-files/\${unit}.service\" @ONLY)
  endforeach()
  file(INSTALL DESTINATION \"\${unit_dir}\" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES \"${CMAKE_BINARY_DIR}/install-files/pinpub.service\"
             \"${CMAKE_BINARY_DIR}/install-files/pinpub-mqtt.service\"
             \"${PROJECT_SOURCE_DIR}/packaging/pinpub-gpio.target\")
  if(unit_dir MATCHES \"^(.*)/systemd/system/?\$\")
    set(rules_dir \"\${CMAKE_MATCH_1}/udev/rules.d\")
  else()
    set(rules_dir /etc/udev/rules.d)
  endif()
  file(INSTALL DESTINATION \"\${rules_dir}\" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES \"${PROJECT_SOURCE_DIR}/packaging/70-pinpub.rules\")
")
