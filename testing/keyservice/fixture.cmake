# The mutual-TLS test key service as a CTest fixture: keyservice_setup makes the test PKI in
# ${PN_TEST_WORK_DIR}/keyservice and starts the service there (pid file keyservice.pid);
# keyservice_cleanup stops it. Tests that talk to it: FIXTURES_REQUIRED keyservice,
# RESOURCE_LOCK keyservice, LABELS keyservice.
set(PN_KEYSERVICE_DIR ${PN_TEST_WORK_DIR}/keyservice)

add_test(NAME keyservice_setup
         COMMAND bash ${PN_TESTING_DIR}/keyservice/start.sh ${PN_KEYSERVICE_DIR})
set_tests_properties(keyservice_setup PROPERTIES
  FIXTURES_SETUP keyservice LABELS keyservice RESOURCE_LOCK keyservice TIMEOUT 60)

add_test(NAME keyservice_cleanup
         COMMAND bash ${PN_TESTING_DIR}/keyservice/stop.sh ${PN_KEYSERVICE_DIR})
set_tests_properties(keyservice_cleanup PROPERTIES
  FIXTURES_CLEANUP keyservice LABELS keyservice RESOURCE_LOCK keyservice TIMEOUT 30)

add_test(NAME keyservice_selftest
         COMMAND /usr/bin/python3 ${PN_TESTING_DIR}/keyservice/test_keyservice.py
                 --dir ${PN_KEYSERVICE_DIR})
set_tests_properties(keyservice_selftest PROPERTIES
  FIXTURES_REQUIRED keyservice LABELS keyservice RESOURCE_LOCK keyservice TIMEOUT 120
  ENVIRONMENT "NO_PROXY=127.0.0.1,localhost;no_proxy=127.0.0.1,localhost")
