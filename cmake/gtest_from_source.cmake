# GoogleTest for the cross build, compiled from the sources of Debian's googletest package
# (there is no prebuilt MinGW-w64 library to find). Provides GTest::gtest and GTest::gtest_main.
set(KELVANE_GTEST_SOURCE_DIR /usr/src/googletest/googletest CACHE PATH
    "GoogleTest sources (Debian package googletest)")
if(NOT EXISTS ${KELVANE_GTEST_SOURCE_DIR}/src/gtest-all.cc)
  message(FATAL_ERROR "GoogleTest sources not found in ${KELVANE_GTEST_SOURCE_DIR}: "
                      "install Debian's googletest package or set KELVANE_GTEST_SOURCE_DIR.")
endif()

add_library(kelvane_gtest STATIC ${KELVANE_GTEST_SOURCE_DIR}/src/gtest-all.cc)
target_include_directories(kelvane_gtest SYSTEM PUBLIC ${KELVANE_GTEST_SOURCE_DIR}/include)
target_include_directories(kelvane_gtest PRIVATE ${KELVANE_GTEST_SOURCE_DIR})
add_library(kelvane_gtest_main STATIC ${KELVANE_GTEST_SOURCE_DIR}/src/gtest_main.cc)
target_link_libraries(kelvane_gtest_main PUBLIC kelvane_gtest)
# Their code is not ours: our warning flags (and -Werror) stay out of it.
set_property(TARGET kelvane_gtest kelvane_gtest_main PROPERTY COMPILE_OPTIONS "")

add_library(GTest::gtest ALIAS kelvane_gtest)
add_library(GTest::gtest_main ALIAS kelvane_gtest_main)

# Listing the tests needs Wine: do it when CTest runs, so that building needs none.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
