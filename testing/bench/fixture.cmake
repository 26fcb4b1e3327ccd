# The card bench: pcscd with the vpcd readers plus the simulated-fob daemon, as a CTest fixture.
# Tests that need it: FIXTURES_REQUIRED card_bench RESOURCE_LOCK card_bench, label bench-card.
set(PN_CARD_BENCH_SCRIPT ${PN_TESTING_DIR}/bench/bench.sh)

add_test(NAME card_bench_setup COMMAND bash ${PN_CARD_BENCH_SCRIPT} start ${PN_TEST_WORK_DIR})
set_tests_properties(card_bench_setup PROPERTIES
  FIXTURES_SETUP card_bench RESOURCE_LOCK card_bench LABELS bench-card)
add_test(NAME card_bench_cleanup COMMAND bash ${PN_CARD_BENCH_SCRIPT} stop ${PN_TEST_WORK_DIR})
set_tests_properties(card_bench_cleanup PROPERTIES
  FIXTURES_CLEANUP card_bench RESOURCE_LOCK card_bench LABELS bench-card)

# No virtual-card port reachable from other machines: the bench's own sockets while it runs, and
# those of a pcscd started with the system's reader configuration (scripts/setup.sh moves vpcd's
# packaged entry out of it).
add_test(NAME card_bench_loopback_only
  COMMAND /usr/bin/python3 ${PN_TESTING_DIR}/bench/loopback_test.py bench ${PN_TEST_WORK_DIR})
set_tests_properties(card_bench_loopback_only PROPERTIES
  LABELS bench-card FIXTURES_REQUIRED card_bench RESOURCE_LOCK card_bench)
add_test(NAME system_pcscd_loopback_only
  COMMAND /usr/bin/python3 ${PN_TESTING_DIR}/bench/loopback_test.py system)
set_tests_properties(system_pcscd_loopback_only PROPERTIES
  LABELS bench-card RESOURCE_LOCK card_bench)

# Client library of the bench for tests (test code only: none of the station's libraries).
add_library(pn-test-fob STATIC ${PN_TESTING_DIR}/src/fob_bench.cpp)
target_include_directories(pn-test-fob PUBLIC ${PN_TESTING_DIR}/include)
target_compile_definitions(pn-test-fob PRIVATE
  PN_TESTING_DIR="${PN_TESTING_DIR}" PN_TEST_WORK_DIR="${PN_TEST_WORK_DIR}")
target_link_libraries(pn-test-fob
  PUBLIC nlohmann_json::nlohmann_json
  PRIVATE PkgConfig::PCSC Threads::Threads pn_warnings)

add_executable(pn-bench-selftest ${PN_TESTING_DIR}/bench/selftest.cpp)
target_link_libraries(pn-bench-selftest PRIVATE
  pn-test-fob PkgConfig::PCSC OpenSSL::Crypto GTest::gtest_main pn_warnings pn_test_options)
gtest_discover_tests(pn-bench-selftest PROPERTIES
  LABELS bench-card FIXTURES_REQUIRED card_bench RESOURCE_LOCK card_bench)

# The fob's own SCP03 side against published vectors and a scripted station.
add_test(NAME fob_selfcheck
  COMMAND /usr/bin/python3 -m unittest -v test_fob
  WORKING_DIRECTORY ${PN_TESTING_DIR}/fob)
set_tests_properties(fob_selfcheck PROPERTIES LABELS unit
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
