# The phone's build: fully static executables (no dependency on the phone's
# libraries). Loaded right after project() by the aarch64-static preset.
#
# libcurl is linked in rather than loaded on first use: a minimal static
# libcurl (OpenSSL, nghttp2 and zlib only) built by scripts/curl-aarch64.sh
# into a cache directory outside the source tree.
if(DEFINED ENV{ZELK_CACHE})
  set(_zelk_cache "$ENV{ZELK_CACHE}")
else()
  set(_zelk_cache "$ENV{HOME}/.cache/zelkarn")
endif()
set(ZELK_CURL_PREFIX "${_zelk_cache}/curl-aarch64" CACHE PATH "Prefix of the minimal static libcurl")
if(NOT EXISTS "${ZELK_CURL_PREFIX}/lib/libcurl.a")
  message(FATAL_ERROR "no static libcurl in ${ZELK_CURL_PREFIX}: run scripts/curl-aarch64.sh first")
endif()
set(CURL_INCLUDE_DIR "${ZELK_CURL_PREFIX}/include" CACHE PATH "" FORCE)
set(CURL_LIBRARY "${ZELK_CURL_PREFIX}/lib/libcurl.a" CACHE FILEPATH "" FORCE)
set(CURL_NO_CURL_CMAKE ON)

# libcurl and what it needs go last on every link line, after the project's
# own archives that call it.
set(_zelk_static_libs "${CURL_LIBRARY}")
foreach(_lib nghttp2 ssl crypto z)
  find_library(ZELK_STATIC_${_lib} NAMES lib${_lib}.a REQUIRED)
  list(APPEND _zelk_static_libs "${ZELK_STATIC_${_lib}}")
endforeach()
list(JOIN _zelk_static_libs " " _zelk_static_libs)
set(CMAKE_CXX_STANDARD_LIBRARIES "${_zelk_static_libs} -pthread")

include_directories(SYSTEM "${CURL_INCLUDE_DIR}")
add_compile_definitions(ZELK_CURL_LINKED CURL_STATICLIB)
add_link_options(-static)

option(ZELK_TARGET_TESTS "Build the tests of the phone's build (run through qemu)" ON)
if(ZELK_TARGET_TESTS)
  # Deferred arguments are expanded when the call runs, in the top directory.
  set(_zelk_target_tests ${CMAKE_CURRENT_LIST_DIR}/target-tests.cmake)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL include ${_zelk_target_tests})
endif()
