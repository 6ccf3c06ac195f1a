# Install layout and the Debian package (Linux).
#
# Kelvane reads its settings from the file beside its real path (the link in /proc/self/exe
# resolved), so the program gets a folder of its own and PREFIX/bin holds only a link to it:
#   PREFIX/lib/kelvane/kelvane               the program
#   PREFIX/lib/kelvane/kelvane-qt.so         its window, loaded only when there is a display
#   PREFIX/lib/kelvane/kelvane-kill          the usual kill command
#   PREFIX/lib/kelvane/kelvane.ini.example   every key, commented; copy it to kelvane.ini
#   PREFIX/bin/kelvane -> ../lib/kelvane/kelvane
# `cmake --install` never installs a kelvane.ini, so it never replaces one that is there. The
# Debian package adds /etc/kelvane/kelvane.ini (a conffile) and the link
# /usr/lib/kelvane/kelvane.ini -> /etc/kelvane/kelvane.ini; those two come from the component
# "debian", which is left out of a plain `cmake --install`.

include(GNUInstallDirs)

set(KELVANE_PROGRAM_DIR "lib/kelvane")

install(TARGETS kelvane RUNTIME DESTINATION "${KELVANE_PROGRAM_DIR}" COMPONENT kelvane)
# The window module, which the program loads from beside itself when there is a display.
install(TARGETS kelvane-qt LIBRARY DESTINATION "${KELVANE_PROGRAM_DIR}" COMPONENT kelvane)
install(PROGRAMS tools/kelvane-kill DESTINATION "${KELVANE_PROGRAM_DIR}" COMPONENT kelvane)
install(FILES packaging/kelvane.ini.example DESTINATION "${KELVANE_PROGRAM_DIR}"
        COMPONENT kelvane)

# Links are made in the build folder and installed as links (file(INSTALL) keeps them).
set(KELVANE_LINK_DIR "${CMAKE_CURRENT_BINARY_DIR}/install-links")
file(MAKE_DIRECTORY "${KELVANE_LINK_DIR}/bin" "${KELVANE_LINK_DIR}/debian")
file(CREATE_LINK "../${KELVANE_PROGRAM_DIR}/kelvane" "${KELVANE_LINK_DIR}/bin/kelvane" SYMBOLIC)
install(FILES "${KELVANE_LINK_DIR}/bin/kelvane" DESTINATION "${CMAKE_INSTALL_BINDIR}"
        COMPONENT kelvane)

install(FILES packaging/kelvane.desktop DESTINATION "${CMAKE_INSTALL_DATADIR}/applications"
        COMPONENT kelvane)
install(FILES packaging/kelvane.svg
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps" COMPONENT kelvane)
# The manual page, compressed as Debian keeps them (-n: no name or time stamp inside).
add_custom_command(
  OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/kelvane.1.gz"
  COMMAND gzip -9 -n -c "${CMAKE_CURRENT_SOURCE_DIR}/docs/kelvane.1" > kelvane.1.gz
  DEPENDS docs/kelvane.1
  WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
  VERBATIM)
add_custom_target(kelvane_manual ALL DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/kelvane.1.gz")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/kelvane.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
        COMPONENT kelvane)

# The Debian package only: the settings in /etc, the link the program finds them by, and the
# systemd units (their ExecStart names /usr/lib/kelvane/kelvane).
# The settings file is the example with the package's own choices: the kill wrapper as kill
# command, and an empty "Protokoll", so that kills go to standard output (and so to the journal)
# and a person who opens the window without root rights meets no log file it can't create.
function(kelvane_set_line text before after)
  string(FIND "${${text}}" "\n${before}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "packaging/kelvane.ini.example has no line \"${before}\" to change "
                        "for the Debian package.")
  endif()
  string(REPLACE "\n${before}\n" "\n${after}\n" changed "${${text}}")
  set(${text} "${changed}" PARENT_SCOPE)
endfunction()
file(READ packaging/kelvane.ini.example KELVANE_SETTINGS)
kelvane_set_line(KELVANE_SETTINGS "pskill=" "pskill=/usr/lib/kelvane/kelvane-kill")
kelvane_set_line(KELVANE_SETTINGS ";Protokoll=/var/log/kelvane.log" "Protokoll=")
string(PREPEND KELVANE_SETTINGS
  "; /etc/kelvane/kelvane.ini: the settings of the kelvane package, read through the link\n"
  "; /usr/lib/kelvane/kelvane.ini beside the program. Your changes are kept on upgrades.\n"
  ";\n")
file(CONFIGURE OUTPUT "${KELVANE_LINK_DIR}/debian/etc/kelvane.ini" CONTENT "${KELVANE_SETTINGS}"
     @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS packaging/kelvane.ini.example)
install(FILES "${KELVANE_LINK_DIR}/debian/etc/kelvane.ini" DESTINATION "/etc/kelvane"
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES docs/systemd/kelvane.service docs/systemd/kelvane.timer
        DESTINATION "lib/systemd/system" COMPONENT debian EXCLUDE_FROM_ALL)
file(CREATE_LINK "/etc/kelvane/kelvane.ini" "${KELVANE_LINK_DIR}/debian/kelvane.ini" SYMBOLIC)
install(FILES "${KELVANE_LINK_DIR}/debian/kelvane.ini" DESTINATION "${KELVANE_PROGRAM_DIR}"
        COMPONENT debian EXCLUDE_FROM_ALL)

# cpack -G DEB: one package, kelvane_VERSION-1_ARCH.deb, from both components.
set(CPACK_PACKAGE_NAME "kelvane")
set(CPACK_PACKAGE_VENDOR "Kelvane")
set(KELVANE_PACKAGE_CONTACT "Kelvane maintainers <kelvane@localhost>" CACHE STRING
    "Maintainer of the Debian package: a name and an e-mail address")
set(CPACK_PACKAGE_CONTACT "${KELVANE_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CPU watchdog that ends runaway processes")
# Lines of at most 80 characters: CPack copies them into the control file as they are.
set(CPACK_PACKAGE_DESCRIPTION [[
Kelvane samples the CPU time of every running process at a fixed interval,
counts how often a watched process is found above 80 per cent of one
processor, and then starts a kill command with that process's name, logs the
kill and ends. It reads its settings from /etc/kelvane/kelvane.ini and ends by
itself after a set number of samples, so it is meant to be started again and
again by the systemd timer or by cron. With a display it shows a small window.]])
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_COMPONENTS_ALL kelvane debian)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The Qt 6 and C++ runtime libraries are found by dpkg-shlibdeps from the program itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "psmisc")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/conffiles"
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst"
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm"
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
