# The Windows backend and the Windows program, Kelvane.exe: the core with the Win32 calls, the
# native window, a GUI-subsystem program with the C and C++ runtimes linked in statically.
target_sources(kelvane_core PRIVATE
  src/platform/windows/toolhelp_source.cpp
  src/platform/windows/shell_runner.cpp
  src/platform/windows/profile_reader.cpp
  src/platform/windows/files.cpp
)
target_include_directories(kelvane_core PUBLIC src/platform/windows)
# Windows 7 or newer (PROCESS_QUERY_LIMITED_INFORMATION); the ANSI calls throughout.
target_compile_definitions(kelvane_core PUBLIC _WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(kelvane_core PUBLIC shell32)

add_library(kelvane_win32 STATIC src/gui/win32/win32_window.cpp)
target_link_libraries(kelvane_win32 PUBLIC kelvane_core comctl32 user32 gdi32)

add_executable(kelvane WIN32 src/Kelvane.cpp src/gui/win32/run.cpp)
target_link_libraries(kelvane PRIVATE kelvane_core kelvane_win32)
set_target_properties(kelvane PROPERTIES OUTPUT_NAME Kelvane)
target_link_options(kelvane PRIVATE -static -static-libgcc -static-libstdc++)

# Kelvane.exe is self-contained: it and its settings file are all there is to install.
install(TARGETS kelvane RUNTIME DESTINATION .)
