# The Windows backend and the Windows program, Kelvane.exe: the core with the Win32 calls, the
# native window, a GUI-subsystem program with the C and C++ runtimes linked in statically.
target_sources(kelvane_core PRIVATE
  src/platform/windows/toolhelp_source.cpp
  src/platform/windows/shell_runner.cpp
  src/platform/windows/profile_reader.cpp
  src/platform/windows/files.cpp
  src/platform/windows/process_identity.cpp
  src/platform/windows/close_signals.cpp
  src/platform/windows/service_sockets.cpp
  src/platform/windows/event_log.cpp
  src/platform/windows/wide.cpp
  src/platform/windows/service.cpp
  src/platform/windows/priority.cpp
  src/platform/windows/watched_kill.cpp
)
target_include_directories(kelvane_core PUBLIC src/platform/windows)
# Windows 7 or newer (PROCESS_QUERY_LIMITED_INFORMATION); names and paths through the wide
# calls (wide.h converts at the seam).
target_compile_definitions(kelvane_core PUBLIC _WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(kelvane_core PUBLIC shell32 advapi32)

# The window, and the watch without one with its errors also in the log.
add_library(kelvane_win32 STATIC src/gui/win32/win32_window.cpp src/gui/win32/error_log.cpp
  src/gui/headless/headless.cpp)
target_link_libraries(kelvane_win32 PUBLIC kelvane_core comctl32 user32 gdi32)

enable_language(RC)
# Resources: the icon, made from the same drawing as the Linux icon (PNGs at the sizes Explorer
# and the taskbar ask for, the largest stored as PNG), version information from the project's
# version, and the manifest.
find_program(KELVANE_RSVG_CONVERT rsvg-convert)
find_program(KELVANE_ICOTOOL icotool)
if(NOT KELVANE_RSVG_CONVERT OR NOT KELVANE_ICOTOOL)
  message(FATAL_ERROR "The Windows build makes its icon with rsvg-convert and icotool: install "
                      "the Debian packages librsvg2-bin and icoutils.")
endif()
set(KELVANE_ICON_SVG ${PROJECT_SOURCE_DIR}/packaging/kelvane.svg)
set(KELVANE_ICON_FILE ${CMAKE_BINARY_DIR}/resources/kelvane.ico)
set(KELVANE_MANIFEST_FILE ${CMAKE_BINARY_DIR}/resources/kelvane.manifest)
set(icon_commands)
set(icon_arguments)
foreach(size 16 20 24 32 40 48 64 256)
  set(png ${CMAKE_BINARY_DIR}/resources/kelvane-${size}.png)
  list(APPEND icon_commands COMMAND ${KELVANE_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${KELVANE_ICON_SVG})
  if(size EQUAL 256)
    list(APPEND icon_arguments --raw=${png})
  else()
    list(APPEND icon_arguments ${png})
  endif()
endforeach()
add_custom_command(OUTPUT ${KELVANE_ICON_FILE}
  ${icon_commands}
  COMMAND ${KELVANE_ICOTOOL} --create --output=${KELVANE_ICON_FILE} ${icon_arguments}
  DEPENDS ${KELVANE_ICON_SVG}
  COMMENT "Making kelvane.ico from kelvane.svg"
  VERBATIM)
# The events' messages: a message table made with windmc (binutils-mingw-w64), which
# kelvane.rc takes in, with a header of the ids for the tests.
find_program(KELVANE_WINDMC NAMES ${KELVANE_MINGW_PREFIX}-windmc windmc)
if(NOT KELVANE_WINDMC)
  message(FATAL_ERROR "The Windows build makes its event messages with windmc: install the Debian "
                      "package binutils-mingw-w64-x86-64.")
endif()
set(KELVANE_EVENTS_MC ${PROJECT_SOURCE_DIR}/src/platform/windows/kelvane_events.mc)
set(KELVANE_EVENTS_OUTPUTS ${CMAKE_BINARY_DIR}/resources/kelvane_events.rc
  ${CMAKE_BINARY_DIR}/resources/kelvane_events.h ${CMAKE_BINARY_DIR}/resources/MSG00409.bin)
add_custom_command(OUTPUT ${KELVANE_EVENTS_OUTPUTS}
  COMMAND ${KELVANE_WINDMC} --unicode_out -h ${CMAKE_BINARY_DIR}/resources -r ${CMAKE_BINARY_DIR}/resources
          ${KELVANE_EVENTS_MC}
  DEPENDS ${KELVANE_EVENTS_MC}
  COMMENT "Making the event messages from kelvane_events.mc"
  VERBATIM)
add_custom_target(kelvane_events DEPENDS ${KELVANE_EVENTS_OUTPUTS})
configure_file(src/gui/win32/kelvane.manifest.in ${KELVANE_MANIFEST_FILE} @ONLY)
configure_file(src/gui/win32/kelvane.rc.in ${CMAKE_BINARY_DIR}/resources/kelvane.rc @ONLY)
set_source_files_properties(${CMAKE_BINARY_DIR}/resources/kelvane.rc PROPERTIES
  OBJECT_DEPENDS "${KELVANE_ICON_FILE};${KELVANE_MANIFEST_FILE};${KELVANE_EVENTS_OUTPUTS}"
  INCLUDE_DIRECTORIES "${PROJECT_SOURCE_DIR}/src/gui/win32;${CMAKE_BINARY_DIR}/resources")

add_executable(kelvane WIN32 src/Kelvane.cpp src/gui/win32/run.cpp ${CMAKE_BINARY_DIR}/resources/kelvane.rc)
target_link_libraries(kelvane PRIVATE kelvane_core kelvane_win32)
add_dependencies(kelvane kelvane_events)
set_target_properties(kelvane PROPERTIES OUTPUT_NAME Kelvane)
target_link_options(kelvane PRIVATE -static -static-libgcc -static-libstdc++)

# The usual kill command, a console program beside Kelvane.exe: ends exactly the judged
# process (KELVANE_PID, checked against its name and start time), WM_CLOSE first.
configure_file(src/platform/windows/kelvane_kill.rc.in ${CMAKE_BINARY_DIR}/resources/kelvane_kill.rc @ONLY)
add_executable(kelvane-kill src/platform/windows/kelvane_kill.cpp ${CMAKE_BINARY_DIR}/resources/kelvane_kill.rc)
target_link_libraries(kelvane-kill PRIVATE kelvane_core user32)
target_link_options(kelvane-kill PRIVATE -static -static-libgcc -static-libstdc++)

# Kelvane.exe and the kill command are self-contained: with a settings file, all there is to
# install.
install(TARGETS kelvane kelvane-kill RUNTIME DESTINATION .)
include(cmake/windows_release.cmake)
