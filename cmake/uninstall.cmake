# Removes what the last `cmake --install` of a build folder put down, as its
# install_manifest.txt lists it (paths without the DESTDIR, which is given again), and the folders that this leaves empty
# under the install prefix. Folders of a shared prefix (/usr, /usr/local) stay, except the
# project's own documentation folder. Files already gone are passed over; nothing outside the
# manifest is touched.
#   cmake -DMANIFEST=<build>/install_manifest.txt -DPREFIX=<prefix> [-DDESTDIR=<dir>] -P cmake/uninstall.cmake
cmake_minimum_required(VERSION 3.18)
if(NOT MANIFEST OR NOT PREFIX)
  message(FATAL_ERROR "uninstall: give -DMANIFEST=<build>/install_manifest.txt and -DPREFIX=<prefix>")
endif()
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "uninstall: no ${MANIFEST}: nothing was installed from this build folder (make install first)")
endif()

file(STRINGS "${MANIFEST}" files)
get_filename_component(prefix "${DESTDIR}/${PREFIX}" ABSOLUTE)
set(shared_prefix FALSE)
if(PREFIX MATCHES "^/+(usr/*|usr/+local/*)?$")
  set(shared_prefix TRUE)
endif()

set(folders)
foreach(file IN LISTS files)
  set(file "${DESTDIR}${file}")
  if(IS_SYMLINK "${file}" OR EXISTS "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
  endif()
  get_filename_component(folder "${file}" DIRECTORY)
  list(APPEND folders "${folder}")
endforeach()

# Empty folders, deepest first, from each file's folder up to the prefix (inclusive).
foreach(folder IN LISTS folders)
  while(TRUE)
    string(FIND "${folder}/" "${prefix}/" at)
    if(NOT at EQUAL 0)
      break()
    endif()
    get_filename_component(name "${folder}" NAME)
    if(shared_prefix AND NOT name STREQUAL "pinpub")
      break()
    endif()
    file(GLOB left "${folder}/*" "${folder}/.*")
    if(left OR NOT IS_DIRECTORY "${folder}")
      break()
    endif()
    message(STATUS "Removing ${folder}/")
    file(REMOVE_RECURSE "${folder}")
    get_filename_component(folder "${folder}" DIRECTORY)
  endwhile()
endforeach()
file(REMOVE "${MANIFEST}")
