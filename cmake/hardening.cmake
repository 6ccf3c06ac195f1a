# Debian's hardening build flags for an optimized Linux build (the release build and the
# Debian package): FORTIFY_SOURCE, the stack protector, read-only relocations with immediate
# binding (relro, BIND_NOW) and position-independent executables.
# The flags come from dpkg-buildflags with hardening=+all, as a Debian package build gets them,
# without its -g and -O (the build type chooses those); without dpkg-buildflags, the same
# hardening flags are used as Debian 12 gives them.
# The sanitizer and fuzzing builds leave them out: FORTIFY's checked functions get in the way
# of AddressSanitizer's own, and a debug build's -O0 can't be fortified.

find_program(KELVANE_DPKG_BUILDFLAGS dpkg-buildflags)
mark_as_advanced(KELVANE_DPKG_BUILDFLAGS)

function(kelvane_debian_flags kind out)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            "${KELVANE_DPKG_BUILDFLAGS}" --get ${kind}
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    OUTPUT_VARIABLE flags
    RESULT_VARIABLE status
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (${status}); "
                        "configure with -DKELVANE_HARDEN=OFF to build without hardening flags.")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  # The build type's own optimization and debug information stay in charge.
  list(FILTER flags EXCLUDE REGEX "^-(g[0-9]*|O.*)$")
  list(JOIN flags " " flags)
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

if(KELVANE_DPKG_BUILDFLAGS)
  kelvane_debian_flags(CPPFLAGS KELVANE_HARDEN_CPPFLAGS)
  kelvane_debian_flags(CXXFLAGS KELVANE_HARDEN_CXXFLAGS)
  kelvane_debian_flags(LDFLAGS KELVANE_HARDEN_LDFLAGS)
else()
  # A compiler that defines _FORTIFY_SOURCE itself would warn about the redefinition.
  set(KELVANE_HARDEN_CPPFLAGS "-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2")
  set(KELVANE_HARDEN_CXXFLAGS "-fstack-protector-strong -Wformat -Werror=format-security")
  set(KELVANE_HARDEN_LDFLAGS "-Wl,-z,relro -Wl,-z,now")
endif()
# Debian 13's hardening=+all also protects against stack clashes and, on x86, checks indirect
# branches (-fcf-protection, which hardening-check asks for); Debian 12's dpkg-buildflags gives
# neither yet, so they are added where the compiler takes them.
include(CheckCXXCompilerFlag)
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "KELVANE_CXX_HAS${flag}" known)
  if(NOT " ${KELVANE_HARDEN_CXXFLAGS} " MATCHES " ${flag}[ =]")
    check_cxx_compiler_flag(${flag} ${known})
    if(${known})
      string(APPEND KELVANE_HARDEN_CXXFLAGS " ${flag}")
    endif()
  endif()
endforeach()
message(STATUS "Hardening flags: ${KELVANE_HARDEN_CPPFLAGS} ${KELVANE_HARDEN_CXXFLAGS} "
               "${KELVANE_HARDEN_LDFLAGS}")

string(APPEND CMAKE_CXX_FLAGS " ${KELVANE_HARDEN_CPPFLAGS} ${KELVANE_HARDEN_CXXFLAGS}")
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${KELVANE_HARDEN_LDFLAGS}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${KELVANE_HARDEN_LDFLAGS}")
string(APPEND CMAKE_MODULE_LINKER_FLAGS " ${KELVANE_HARDEN_LDFLAGS}")

# Executables linked as PIE even where the compiler does not make that its default.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
