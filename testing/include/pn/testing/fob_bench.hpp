// Client of the card bench for tests: talks to the simulated-fob daemon (testing/fob/fobd.py)
// over its control socket and watches the virtual readers through pcsc-lite.
// Test code only: it links none of the station's libraries.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace pn::testing {

// "Virtual PCD 00 00" for 0, "Virtual PCD 00 01" for 1.
std::string reader_name(int index);

// The entry of testing/data/fobs.json with that name ("fob-a", ...).
// Throws std::runtime_error when the file or the entry is missing.
nlohmann::json test_fob(const std::string& name);

// Path of the daemon's control socket: $PN_FOB_SOCKET, else <test work dir>/fob.sock.
std::string fob_socket_path();

class FobBench {
  public:
    // Throws std::runtime_error if the daemon is not there.
    static FobBench connect();

    FobBench(FobBench&&) noexcept;
    FobBench& operator=(FobBench&&) noexcept;
    FobBench(const FobBench&) = delete;
    FobBench& operator=(const FobBench&) = delete;
    ~FobBench();

    // Puts a simulated fob on reader `index`; returns once it is connected to vpcd (pcscd
    // reports it 100 to 300 ms later: use wait_present). A card already there is replaced.
    // card: {"fob":"fob-a"} takes uid/keys from fobs.json ("fob-p": the development keys of
    // profile C7E3); any field may be overridden ("uid", "atr", "static_keys", "isd_keys",
    // "chip_id", "desn", "config_word", "lifecycle", "applet_installed", ...) and "faults":{...}
    // (testing/bench/README.md lists them).
    void insert(int index, const nlohmann::json& card);
    // Card taken away (socket closed); returns at once.
    void remove(int index);
    // Replaces the fault switches of the card on reader `index`.
    void set_faults(int index, const nlohmann::json& faults);
    // {"ok":true,"entries":[{"n","cmd","plain","rsp","note"}...]} of the last card on the reader.
    nlohmann::json log(int index);
    // The card's state: present, lifecycle, config_word, dgis, selected, secure_channel, ...
    nlohmann::json state(int index);
    void clear_log(int index);

    // Poll pcscd until it reports a card (or no card) on the reader; false on time-out.
    bool wait_present(int index, std::chrono::milliseconds timeout);
    bool wait_empty(int index, std::chrono::milliseconds timeout);

    // For PC/SC service failure tests. start_pcscd waits until the service is ready again and
    // the inserted cards have reconnected.
    void stop_pcscd();
    void start_pcscd();
    // Starts (once) a second pcscd with no readers; returns its socket path for
    // PCSCLITE_CSOCK_NAME.
    std::string empty_service_socket();

    // One raw request to the daemon; throws std::runtime_error on {"ok":false}.
    nlohmann::json request(const nlohmann::json& req);

  private:
    explicit FobBench(int fd);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pn::testing
