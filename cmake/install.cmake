# Install rules: pinpub and pinpub-sub in bin, the README in the documentation folder and
# the systemd unit pinpub.service in <prefix>/lib/systemd/system (systemd reads both
# /usr/lib/systemd/system and /usr/local/lib/systemd/system). The unit names the installed
# program by its full path, so it is written at install time, with the prefix of that
# install: `cmake --install build --prefix /usr` and a Debian package both get
# ExecStart=/usr/bin/pinpub whatever prefix the build was configured with.
include(GNUInstallDirs)

install(TARGETS pinpub pinpub-sub RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(PINPUB_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Folder of the systemd unit, relative to the install prefix")
install(CODE "
  set(PINPUB_EXEC \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pinpub\")
  set(PINPUB_DOC_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/pinpub.service.in\"
                 \"${CMAKE_BINARY_DIR}/install-files/pinpub.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${PINPUB_SYSTEMD_UNIT_DIR}\" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES \"${CMAKE_BINARY_DIR}/install-files/pinpub.service\")
")
