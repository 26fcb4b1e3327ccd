// What the connect action publishes once the station is connected to the key service, and the
// shared slot it is published in. A published context switches new fob jobs to provision mode.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "pn/station/container_parser.hpp"
#include "pn/station/steps.hpp"
#include "pn/station/vopa_client.hpp"

namespace pn::station {

// The operator's usage-report switch, shared by the window and every context.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// Copying duplicates the shared references (connection, step list, flag) and copies the texts
// and the 32-byte container key; every copy wipes its key when it is released.
struct StationContext {
    std::string seed_uuid;
    std::string station_id;
    std::string container_type_id;
    std::string key_bundle_type;
    std::string signing_pubkey_path;
    VopaConnection connection;
    SharedSteps steps;
    SharedFlag report_usage_enabled;
    ContainerKey container_key;
};

// The mutex-guarded optional context: filled by the connect action, tested by the dispatcher,
// copied by each job. The lock is held only for the test, the copy or the store, never across
// card or network I/O.
class StationContextSlot final {
  public:
    StationContextSlot() = default;
    StationContextSlot(const StationContextSlot&) = delete;
    StationContextSlot& operator=(const StationContextSlot&) = delete;

    // Stores the context, replacing one already there.
    void publish(StationContext context) {
        std::optional<StationContext> old;
        {
            const std::lock_guard lock(mutex_);
            old = std::exchange(context_, std::move(context));
        }
        // `old` (and its key copy) is released outside the lock.
    }

    // Empties the slot.
    void clear() {
        std::optional<StationContext> old;
        {
            const std::lock_guard lock(mutex_);
            old = std::exchange(context_, std::nullopt);
        }
    }

    bool has_context() const {
        const std::lock_guard lock(mutex_);
        return context_.has_value();
    }

    // A copy of the published context, or nothing when the slot is empty.
    std::optional<StationContext> copy() const {
        const std::lock_guard lock(mutex_);
        return context_;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<StationContext> context_;
};

using SharedContextSlot = std::shared_ptr<StationContextSlot>;

}  // namespace pn::station
