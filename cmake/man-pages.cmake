# Manual pages, rendered from their scdoc sources in man/ (man/NAME.SECTION.scd) into
# <build>/man and installed into the manual's section folders. PINPUB_MAN_PAGES lists them;
# a program of its own adds its page here. scdoc takes the page's date from SOURCE_DATE_EPOCH
# when it is set (package builds), so that a rebuild gives the same page.
set(PINPUB_MAN_PAGES pinpub.8 pinpub-sub.1 pinpub-mqtt.1)

option(PINPUB_BUILD_MAN "Build and install the manual pages (needs scdoc)" ON)
if(NOT PINPUB_BUILD_MAN)
  return()
endif()
find_program(PINPUB_SCDOC scdoc)
if(NOT PINPUB_SCDOC)
  message(FATAL_ERROR "no scdoc for the manual pages: install it (scripts/install-deps) or configure with -DPINPUB_BUILD_MAN=OFF")
endif()

include(GNUInstallDirs)
set(_pinpub_man_outputs "")
foreach(_page IN LISTS PINPUB_MAN_PAGES)
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" _section "${_page}")
  set(_source ${PROJECT_SOURCE_DIR}/man/${_page}.scd)
  set(_output ${CMAKE_BINARY_DIR}/man/${_page})
  add_custom_command(OUTPUT ${_output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "\"$1\" <\"$2\" >\"$3\"" scdoc ${PINPUB_SCDOC} ${_source} ${_output}
    DEPENDS ${_source}
    COMMENT "Manual page ${_page}"
    VERBATIM)
  list(APPEND _pinpub_man_outputs ${_output})
  install(FILES ${_output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section})
endforeach()
add_custom_target(man-pages ALL DEPENDS ${_pinpub_man_outputs})
