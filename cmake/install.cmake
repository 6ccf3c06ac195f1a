# Install layout and the Debian package (Linux).
#
# Kelvane reads its settings from the file beside its real path (the link in /proc/self/exe
# resolved), so the program gets a folder of its own and PREFIX/bin holds only a link to it:
#   PREFIX/lib/kelvane/kelvane               the program
#   PREFIX/lib/kelvane/kelvane-qt.so         its window, loaded only when there is a display
#   PREFIX/lib/kelvane/kelvane-kill          the usual kill command
#   PREFIX/lib/kelvane/kelvane-burn          the CPU burner of the README's walk-through
#   PREFIX/lib/kelvane/kelvane-desktop       the desktop entry's command: the window with the
#                                            user's own settings
#   PREFIX/lib/kelvane/kelvane-desktop.ini   the settings it uses when the user has none
#   PREFIX/lib/kelvane/kelvane.ini.example   every key, commented; copy it to kelvane.ini
#   PREFIX/bin/kelvane -> ../lib/kelvane/kelvane
#   PREFIX/share/kelvane/kelvane.rules.yml   alerting rules for the metrics (Prometheus)
#   PREFIX/share/kelvane/kelvane.json        a dashboard of the metrics (Grafana)
# `cmake --install` never installs a kelvane.ini, so it never replaces one that is there.
# Components: "kelvane" (the program, its helpers, the manual page and documents) and "window"
# (the window module, the desktop entry, its launcher and profile, the icon) go everywhere;
# "debian" (settings in /etc, systemd units, tmpfiles and logrotate rules, Debian's copyright
# and changelog) and "debian-window" (the window package's copyright and changelog) only into
# the Debian packages; "local" (the licence text) only into a plain `cmake --install`, since a
# Debian package carries it in its copyright file.
# The Debian packages are two, so that a server without a display installs no Qt or X library:
#   kelvane          components kelvane and debian
#   kelvane-window   components window and debian-window; depends on kelvane of the same version

include(GNUInstallDirs)

set(KELVANE_PROGRAM_DIR "lib/kelvane")

install(TARGETS kelvane RUNTIME DESTINATION "${KELVANE_PROGRAM_DIR}" COMPONENT kelvane)
# The window module, which the program loads from beside itself when there is a display.
install(TARGETS kelvane-qt LIBRARY DESTINATION "${KELVANE_PROGRAM_DIR}" COMPONENT window)
# The kill helper, the package's usual kill command.
install(TARGETS kelvane-kill RUNTIME DESTINATION "${KELVANE_PROGRAM_DIR}" COMPONENT kelvane)
install(PROGRAMS packaging/kelvane-desktop DESTINATION "${KELVANE_PROGRAM_DIR}" COMPONENT window)
# The service's step before it starts: the settings check, silent when they can work.
install(PROGRAMS packaging/systemd/kelvane-service DESTINATION "${KELVANE_PROGRAM_DIR}"
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES packaging/kelvane.ini.example DESTINATION "${KELVANE_PROGRAM_DIR}"
        COMPONENT kelvane)

# Links are made in the build folder and installed as links (file(INSTALL) keeps them).
set(KELVANE_LINK_DIR "${CMAKE_CURRENT_BINARY_DIR}/install-links")
file(MAKE_DIRECTORY "${KELVANE_LINK_DIR}/bin" "${KELVANE_LINK_DIR}/debian")
file(CREATE_LINK "../${KELVANE_PROGRAM_DIR}/kelvane" "${KELVANE_LINK_DIR}/bin/kelvane" SYMBOLIC)
install(FILES "${KELVANE_LINK_DIR}/bin/kelvane" DESTINATION "${CMAKE_INSTALL_BINDIR}"
        COMPONENT kelvane)

# Files that name the program's folder get it at install time, where the prefix is known: the
# package installs under /usr whatever prefix the build folder was configured with.
function(kelvane_install_with_program_dir template destination component)
  get_filename_component(name "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  set(staged "${KELVANE_LINK_DIR}/prefixed/${name}")
  install(CODE "
    file(READ \"${CMAKE_CURRENT_SOURCE_DIR}/${template}\" text)
    string(REPLACE \"@KELVANE_PROGRAM_DIR@\" \"\${CMAKE_INSTALL_PREFIX}/${KELVANE_PROGRAM_DIR}\"
           text \"\${text}\")
    file(WRITE \"${staged}\" \"\${text}\")
    file(INSTALL \"${staged}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\"
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)"
    COMPONENT ${component})
endfunction()
kelvane_install_with_program_dir(packaging/kelvane.desktop.in "${CMAKE_INSTALL_DATADIR}/applications"
                                 window)
kelvane_install_with_program_dir(packaging/kelvane-desktop.ini.in "${KELVANE_PROGRAM_DIR}" window)

install(FILES packaging/kelvane.svg
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps" COMPONENT window)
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
# For a fleet: the alerting rules to name in prometheus.yml's rule_files, and the dashboard to
# import into Grafana.
install(FILES packaging/prometheus/kelvane.rules.yml packaging/grafana/kelvane.json
        DESTINATION "${CMAKE_INSTALL_DATADIR}/kelvane" COMPONENT kelvane)
set(KELVANE_DOC_DIR "${CMAKE_INSTALL_DATADIR}/doc/kelvane")
install(FILES README.md SECURITY.md DESTINATION "${KELVANE_DOC_DIR}" COMPONENT kelvane)
install(FILES LICENSE DESTINATION "${KELVANE_DOC_DIR}" COMPONENT local)

# The Debian package only: the settings in /etc, the link the program finds them by, and the
# systemd units (their ExecStart names /usr/lib/kelvane/kelvane).
# The settings file is the example with the package's own choices: the kill helper as kill
# command; an empty "Protokoll", so that kills go to standard output (and so to the journal)
# and a root run from a terminal leaves no log in /usr/lib/kelvane; and the timing that, with
# the service starting each run as the last one ends, watches all the time, ends a process that
# stays over the limit within 15 s of its start (it joins the table when the next run starts,
# at most 6.3 s later, and is hit at each of that run's 7 samples, 0.9 s apart), and never
# reaches the hit limit on a single 5-second burst (a hit needs more than 0.72 s of the burst
# in one interval, so 5 s give at most 6).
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
kelvane_set_line(KELVANE_SETTINGS "Abtastrate=50" "Abtastrate=900")
kelvane_set_line(KELVANE_SETTINGS "Zyklen=10" "Zyklen=7")
kelvane_set_line(KELVANE_SETTINGS "anzahl=5" "anzahl=7")
string(CONCAT KELVANE_PER_PROCESS
  "; The package: 1, since a server has other users. With one shared count, any user's busy\n"
  "; process whose name is part of check brings another user's short burst to a kill.\n"
  "perprocess=1")
kelvane_set_line(KELVANE_SETTINGS "perprocess=0" "${KELVANE_PER_PROCESS}")
string(PREPEND KELVANE_SETTINGS
  "; /etc/kelvane/kelvane.ini: the settings of the kelvane package, read through the link\n"
  "; /usr/lib/kelvane/kelvane.ini beside the program. Your changes are kept on upgrades.\n"
  "; The package samples every 0.9 s, 7 times a run, and kills at a process's 7th hit (each\n"
  "; counts its own: perprocess=1); the service starts the next run as one ends. A run sees\n"
  "; only processes that were running when it started, so the run length adds to the time a\n"
  "; new runaway lives (see man kelvane).\n"
  ";\n")
set(KELVANE_PACKAGE_SETTINGS "${KELVANE_LINK_DIR}/debian/etc/kelvane.ini")  # the tests check it too
file(CONFIGURE OUTPUT "${KELVANE_PACKAGE_SETTINGS}" CONTENT "${KELVANE_SETTINGS}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS packaging/kelvane.ini.example)
install(FILES "${KELVANE_LINK_DIR}/debian/etc/kelvane.ini" DESTINATION "/etc/kelvane"
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES packaging/debian/logrotate DESTINATION "/etc/logrotate.d" RENAME kelvane
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES packaging/systemd/kelvane.service
        DESTINATION "lib/systemd/system" COMPONENT debian EXCLUDE_FROM_ALL)
# What journalctl -x shows beside each of Kelvane's journal entries.
install(FILES packaging/systemd/kelvane.catalog
        DESTINATION "lib/systemd/catalog" COMPONENT debian EXCLUDE_FROM_ALL)
# Makes /var/log/kelvane.log at installation and at boot, so that the service, which may write
# that one file but create none in /var/log, can log there without a manual step.
install(FILES packaging/debian/tmpfiles DESTINATION "lib/tmpfiles.d" RENAME kelvane.conf
        COMPONENT debian EXCLUDE_FROM_ALL)
file(CREATE_LINK "/etc/kelvane/kelvane.ini" "${KELVANE_LINK_DIR}/debian/kelvane.ini" SYMBOLIC)
install(FILES "${KELVANE_LINK_DIR}/debian/kelvane.ini" DESTINATION "${KELVANE_PROGRAM_DIR}"
        COMPONENT debian EXCLUDE_FROM_ALL)

# Debian's own documents: the copyright in its machine-readable form, and the changelog.
set(KELVANE_PACKAGE_CONTACT "Kelvane developers <kelvane@example.org>" CACHE STRING
    "Maintainer of the Debian package: a name and an e-mail address")
set(KELVANE_PACKAGE_RELEASE 2)
set(KELVANE_PACKAGE_VERSION "${PROJECT_VERSION}-${KELVANE_PACKAGE_RELEASE}")
file(READ LICENSE KELVANE_LICENSE_TEXT)
# The licence text without its title and copyright line, as the copyright file has it: indented
# by one blank, an empty line written " .". (Title and copyright line are the first two paragraphs.)
string(REGEX REPLACE "^[^\n]*\n\n[^\n]*\n\n" "" KELVANE_LICENSE_BODY "${KELVANE_LICENSE_TEXT}")
string(REGEX REPLACE "\n+$" "" KELVANE_LICENSE_BODY "${KELVANE_LICENSE_BODY}")
string(REGEX MATCH "Copyright[^\n]*" KELVANE_COPYRIGHT_LINE "${KELVANE_LICENSE_TEXT}")
string(REGEX REPLACE "^Copyright (\\(c\\) )?" "" KELVANE_COPYRIGHT_HOLDER
       "${KELVANE_COPYRIGHT_LINE}")
string(REPLACE "\n\n" "\n.\n" KELVANE_LICENSE_BODY "${KELVANE_LICENSE_BODY}")
string(REPLACE "\n" "\n " KELVANE_LICENSE_BODY " ${KELVANE_LICENSE_BODY}")
configure_file(packaging/debian/copyright.in "${KELVANE_LINK_DIR}/debian/copyright" @ONLY)
configure_file(packaging/debian/changelog.in "${KELVANE_LINK_DIR}/debian/changelog" @ONLY)
add_custom_command(
  OUTPUT "${KELVANE_LINK_DIR}/debian/changelog.Debian.gz"
  COMMAND gzip -9 -n -c "${KELVANE_LINK_DIR}/debian/changelog" > changelog.Debian.gz
  DEPENDS "${KELVANE_LINK_DIR}/debian/changelog"
  WORKING_DIRECTORY "${KELVANE_LINK_DIR}/debian"
  VERBATIM)
add_custom_target(kelvane_changelog ALL DEPENDS "${KELVANE_LINK_DIR}/debian/changelog.Debian.gz")
install(FILES "${KELVANE_LINK_DIR}/debian/copyright"
              "${KELVANE_LINK_DIR}/debian/changelog.Debian.gz"
        DESTINATION "${KELVANE_DOC_DIR}" COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES "${KELVANE_LINK_DIR}/debian/copyright"
              "${KELVANE_LINK_DIR}/debian/changelog.Debian.gz"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/kelvane-window" COMPONENT debian-window
        EXCLUDE_FROM_ALL)
# Each lintian tag a package keeps, with its reason.
install(FILES packaging/debian/window/lintian-overrides
        DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides" RENAME kelvane-window
        COMPONENT debian-window EXCLUDE_FROM_ALL)

# cpack -G DEB: two packages, kelvane_VERSION_ARCH.deb and kelvane-window_VERSION_ARCH.deb.
set(CPACK_PACKAGE_NAME "kelvane")
set(CPACK_PACKAGE_VENDOR "Kelvane")
set(CPACK_PACKAGE_CONTACT "${KELVANE_PACKAGE_CONTACT}")
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: each package's description below starts with its own.
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_COMPONENTS_ALL kelvane debian window debian-window)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KELVANE_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The libraries each package links against are found by dpkg-shlibdeps: the C++ runtime for
# the program and its helpers, Qt 6 for the window module.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The watchdog: everything a server needs, and nothing of Qt or X. It suggests rather than
# recommends the window and xdg-utils (which opens a kill command that is a document), since
# apt installs what is recommended, and those bring the display libraries.
# Lines of at most 80 characters: CPack copies them into the control file as they are.
set(CPACK_DEBIAN_KELVANE_PACKAGE_NAME "kelvane")
set(CPACK_DEBIAN_KELVANE_DESCRIPTION [[
CPU watchdog that ends runaway processes
Kelvane samples the CPU time of every running process at a fixed interval,
counts how often a watched process is found above 80 per cent of one
processor, and then starts a kill command with that process's name, logs the
kill. It reads its settings from /etc/kelvane/kelvane.ini; the systemd service
runs it all the time, one run after another, tells systemd that it is alive,
writes its kills to the journal as entries with fields, and metrics for the
Prometheus node exporter.
.
This package runs without a display and needs no window toolkit; the window
is in kelvane-window.]])
# The maintainer scripts use deb-systemd-helper and deb-systemd-invoke from
# init-system-helpers.
set(CPACK_DEBIAN_KELVANE_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~), procps")
set(CPACK_DEBIAN_KELVANE_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_KELVANE_PACKAGE_SUGGESTS "kelvane-window, xdg-utils")
set(CPACK_DEBIAN_KELVANE_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/conffiles"
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst"
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm"
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm")

# The window and the desktop menu entry. Qt finds its platform plugins only at run time: the
# X11 one comes with libqt6gui6, the others with qt6-qpa-plugins, and Wayland's with
# qt6-wayland. Its files were in the kelvane package up to 1.0.0-1.
set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME "kelvane-window")
set(CPACK_DEBIAN_WINDOW_PACKAGE_SECTION "x11")
set(CPACK_DEBIAN_WINDOW_DESCRIPTION [[
CPU watchdog that ends runaway processes - window and desktop entry
Kelvane samples the CPU time of every running process at a fixed interval,
counts how often a watched process is found above 80 per cent of one
processor, and then starts a kill command with that process's name.
.
This package adds Kelvane's Qt window, shown when there is a display, and a
desktop menu entry that opens it with the user's own settings.]])
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "kelvane (= ${KELVANE_PACKAGE_VERSION}), qt6-qpa-plugins")
set(CPACK_DEBIAN_WINDOW_PACKAGE_RECOMMENDS "qt6-wayland, xdg-utils")
set(CPACK_DEBIAN_WINDOW_PACKAGE_BREAKS "kelvane (<< ${KELVANE_PACKAGE_VERSION})")
set(CPACK_DEBIAN_WINDOW_PACKAGE_REPLACES "kelvane (<< ${KELVANE_PACKAGE_VERSION})")
set(CPACK_DEBIAN_WINDOW_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/window/postinst"
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/window/postrm")

include(CPack)
cpack_add_component_group(kelvane)
cpack_add_component_group(window)
cpack_add_component(kelvane GROUP kelvane)
cpack_add_component(debian GROUP kelvane)
cpack_add_component(window GROUP window)
cpack_add_component(debian-window GROUP window)
