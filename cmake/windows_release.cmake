# The Windows release, made by every build of the windows preset: a folder of what a user gets,
# then a zip of it and an installer made with NSIS (makensis, the Debian package nsis).
#   build/windows/release/Kelvane-VERSION/          Kelvane.exe, kelvane-kill.exe, Kelvane.ini,
#                                                    README.txt, LICENSE.txt
#   build/windows/release/Kelvane-VERSION-windows-x64.zip
#   build/windows/release/Kelvane-VERSION-setup.exe
find_program(KELVANE_MAKENSIS makensis)
if(NOT KELVANE_MAKENSIS)
  message(FATAL_ERROR "The Windows build makes its installer with makensis: install the Debian package nsis.")
endif()

set(KELVANE_RELEASE_DIR ${CMAKE_BINARY_DIR}/release)
file(MAKE_DIRECTORY ${KELVANE_RELEASE_DIR})
set(KELVANE_RELEASE_NAME Kelvane-${PROJECT_VERSION})
set(KELVANE_STAGE ${KELVANE_RELEASE_DIR}/${KELVANE_RELEASE_NAME})
set(KELVANE_ZIP ${KELVANE_RELEASE_DIR}/${KELVANE_RELEASE_NAME}-windows-x64.zip)
set(KELVANE_SETUP ${KELVANE_RELEASE_DIR}/${KELVANE_RELEASE_NAME}-setup.exe)
set(KELVANE_NSIS_SCRIPT ${PROJECT_SOURCE_DIR}/packaging/windows/kelvane.nsi)
set(KELVANE_CRLF ${PROJECT_SOURCE_DIR}/cmake/crlf.cmake)
set(staged_texts
  ${PROJECT_SOURCE_DIR}/packaging/windows/Kelvane.ini
  ${PROJECT_SOURCE_DIR}/README.md
  ${PROJECT_SOURCE_DIR}/LICENSE)

# Texts with Windows line ends, so that every editor shows them as lines.
add_custom_command(OUTPUT ${KELVANE_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${KELVANE_STAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KELVANE_STAGE}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:kelvane> $<TARGET_FILE:kelvane-kill> ${KELVANE_STAGE}
  COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/packaging/windows/Kelvane.ini -DOUT=${KELVANE_STAGE}/Kelvane.ini -P ${KELVANE_CRLF}
  COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/README.md -DOUT=${KELVANE_STAGE}/README.txt -P ${KELVANE_CRLF}
  COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/LICENSE -DOUT=${KELVANE_STAGE}/LICENSE.txt -P ${KELVANE_CRLF}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${KELVANE_ZIP}
  COMMAND ${CMAKE_COMMAND} -E tar cf ${KELVANE_ZIP} --format=zip ${KELVANE_RELEASE_NAME}
  WORKING_DIRECTORY ${KELVANE_RELEASE_DIR}
  DEPENDS kelvane kelvane-kill ${staged_texts} ${KELVANE_CRLF}
  COMMENT "Making ${KELVANE_RELEASE_NAME}-windows-x64.zip"
  VERBATIM)
add_custom_command(OUTPUT ${KELVANE_SETUP}
  COMMAND ${KELVANE_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DSTAGE=${KELVANE_STAGE}
          -DOUTFILE=${KELVANE_SETUP} ${KELVANE_NSIS_SCRIPT}
  DEPENDS ${KELVANE_ZIP} ${KELVANE_NSIS_SCRIPT}
  COMMENT "Making ${KELVANE_RELEASE_NAME}-setup.exe"
  VERBATIM)
add_custom_target(windows_release ALL DEPENDS ${KELVANE_ZIP} ${KELVANE_SETUP})
