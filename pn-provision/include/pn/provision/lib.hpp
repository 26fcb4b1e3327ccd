// The provisioning engine: one blocking call that provisions the fob on the reader and always
// returns an audit record.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "pn/bytes/bytes.hpp"
#include "pn/bytes/secure.hpp"
#include "pn/provision/audit.hpp"
#include "pn/provision/errors.hpp"
#include "pn/scp03/channel.hpp"
#include "pn/transport/pcsc.hpp"

namespace pn::provision {

using bytes::Key16;
using scp03::Scp03Channel;
using scp03::SessionKeys;

struct PersonalizationItem {
    bytes::Bytes dgi;         // exactly 2 bytes
    bytes::SecureBytes data;  // key material for some DGIs
    bool encrypt = false;     // AES-128-CBC under the DEK (zero IV, ISO 9797-1 M2 padding)
};

// Sent plain, without Le, after the FACTORY transition.
struct PostPersonalizationCommand {
    bytes::Bytes data;
    std::uint8_t cla = 0;
    std::uint8_t ins = 0;
    std::uint8_t p1 = 0;
    std::uint8_t p2 = 0;
};

// Every copy wipes its keys when released.
struct ProvisioningInput {
    std::string transaction_id;
    std::vector<PersonalizationItem> items;
    std::vector<PostPersonalizationCommand> post_commands;
    SessionKeys session_keys;  // carried for the caller; wiped at the end of the run
    Key16 dek;
    std::uint8_t key_version = 0;  // for INITIALIZE UPDATE in the static-key mode
};

class InputSource {
  public:
    InputSource() = default;
    InputSource(const InputSource&) = delete;
    InputSource& operator=(const InputSource&) = delete;
    virtual ~InputSource() = default;
    // The input for the fob, or a SourceError. May block; the run waits for it.
    virtual std::expected<ProvisioningInput, SourceError> fetch(bytes::Bytes fob_uid) = 0;
};

struct ChannelSetup {
    // The engine reads the UID, selects the applet and opens the channel itself.
    struct StaticKeys {
        Key16 enc;
        Key16 mac;
    };
    // A channel the caller has already authenticated.
    struct Established {
        Scp03Channel channel;
    };

    static ChannelSetup static_keys(Key16 enc, Key16 mac) {
        return ChannelSetup{StaticKeys{enc, mac}};
    }
    static ChannelSetup established(Scp03Channel channel) {
        return ChannelSetup{Established{std::move(channel)}};
    }

    std::variant<StaticKeys, Established> mode;
};

struct RunContext {
    std::unique_ptr<InputSource> source;
    bytes::Bytes fob_uid;
    transport::PcscTransport transport;  // closed by the run
    std::uint64_t max_block_len = 245;   // largest STORE DATA block; at least 1
    std::uint8_t security_level = 1;     // static-key mode only
    bool payload_only = false;           // stop after the payload
    bool configure_sleep_mode = true;
    ChannelSetup channel;
};

// Runs to completion on the calling thread. Never fails as a call: a failure ends the run early
// and is reported in the record with its stage. Before returning, the input's keys are wiped,
// the channel and static keys destroyed (wiped), the transport closed and the source destroyed.
AuditRecord run_with_channel(RunContext context);

}  // namespace pn::provision
