# Tests of the phone's build, run here through user-mode emulation: the unit
# tests of pure code (text helpers, JSON rules, URL and link parsing, node
# builders and generator goldens, ClientHello parser, Telegram transport, DNS
# codec and HTTP client) as one aarch64 test program, and a smoke run of the
# aarch64 zelkctl itself. Included at the end of the top-level CMakeLists by
# static-target.cmake.
find_package(GTest REQUIRED)
include(GoogleTest)
enable_testing()

set(_t ${CMAKE_SOURCE_DIR}/tests)
set(_zelk_target_test_files
  common/base64_test.cpp common/goflag_test.cpp common/gostr_test.cpp common/jsonutil_test.cpp
  controller/nodes/url_test.cpp controller/nodes/parse_links_test.cpp controller/nodes/parse_sub_test.cpp
  controller/nodes/yaml_test.cpp controller/nodes/textfuncs_test.cpp controller/nodes/tags_test.cpp
  controller/nodes/build_test.cpp controller/nodes/build_singbox_test.cpp controller/nodes/build_xray_test.cpp
  controller/nodes/genconfig_golden_test.cpp controller/nodes/genconfig_emit_test.cpp
  controller/nodes/genconfig_dns_test.cpp controller/nodes/genconfig_outbounds_test.cpp
  controller/nodes/config_validator.cpp controller/nodes/net_client_test.cpp
  controller/steering/clienthello_test.cpp controller/steering/tg_transport_test.cpp
  controller/steering/netfilter_gen_test.cpp controller/steering/nftest.cpp
  controller/steering/router_config_test.cpp controller/steering/router_route_test.cpp)
set(_srcs)
foreach(_f ${_zelk_target_test_files})
  if(EXISTS ${_t}/${_f})
    list(APPEND _srcs ${_t}/${_f})
  endif()
endforeach()
file(GLOB _support CONFIGURE_DEPENDS ${_t}/support/*.cpp)

# The shared test main; the pure code here never needs its pid namespace.
add_executable(test_target ${_srcs} ${_support} ${_t}/support/main/test_main.cpp)
target_compile_definitions(test_target PRIVATE ZELK_TEST_MAIN_NO_PIDNS)
target_include_directories(test_target PRIVATE ${CMAKE_SOURCE_DIR} ${_t})
target_compile_definitions(test_target PRIVATE
  ZELK_TEST_BIN_DIR="${CMAKE_BINARY_DIR}/bin" ZELK_TEST_SRC_DIR="${CMAKE_SOURCE_DIR}")
# The controller's code, as the program itself links it.
get_target_property(_zelkctl_libs zelkctl LINK_LIBRARIES)
target_link_libraries(test_target PRIVATE ${_zelkctl_libs} GTest::gtest GTest::gmock)
set_property(TARGET test_target PROPERTY JOB_POOL_COMPILE heavy)
gtest_discover_tests(test_target DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                     PROPERTIES TIMEOUT 300 LABELS target)

find_program(ZELK_BASH bash REQUIRED)
add_test(NAME ZelkctlSmoke.UnderEmulation
         COMMAND ${ZELK_BASH} ${_t}/target/zelkctl_smoke.sh ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:zelkctl>)
set_tests_properties(ZelkctlSmoke.UnderEmulation PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS target)
if(TARGET zelkbridge)
  # A target named as the command runs through the emulator.
  add_test(NAME ZelkbridgeSmoke.Version COMMAND zelkbridge -version)
  set_tests_properties(ZelkbridgeSmoke.Version PROPERTIES PASS_REGULAR_EXPRESSION "^zelkbridge [0-9]" LABELS target)
endif()
