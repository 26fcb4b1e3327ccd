// Test-side access to the live test key service: its work folder, its control endpoint, and a
// container request's extra object computed independently of the station's code.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pn::station::testing {

// ${PN_TEST_WORK_DIR}/keyservice
std::string keyservice_dir();
std::string keyservice_file(const std::string& name);
// The whole file as text; empty when unreadable.
std::string read_text(const std::string& path);

class KeyServiceControl {
  public:
    KeyServiceControl();
    // POST /reset: no faults, tokens or log entries.
    void reset();
    // POST /faults with the switches; fails the test when the service refuses them.
    void faults(const nlohmann::json& switches);
    // POST /revoke: every issued token becomes unknown.
    void revoke();
    // GET /log: the requests received so far.
    nlohmann::json log();
    // GET /state.
    nlohmann::json state();

  private:
    nlohmann::json call(const std::string& method, const std::string& path,
                        const std::string& body);
    std::string base_;
};

// One test fob of testing/data/fobs.json.
struct TestFob {
    std::string uid;
    std::string qzt_id;
    std::string key_version;
    std::vector<std::uint8_t> static_mac;
};
TestFob test_fob(std::size_t index);

// The compact extra object for `fob` with the given challenges; the card cryptogram is computed
// from the fob's static MAC key with the SCP03 derivation (AES-CMAC through OpenSSL).
std::string extra_for(const TestFob& fob, const std::vector<std::uint8_t>& host_challenge,
                      const std::vector<std::uint8_t>& card_challenge);

}  // namespace pn::station::testing
