// The one application object of the window, its creation (shared objects, channels, the
// "nfc-monitor" and "nfc-dispatch" threads, the configuration path) and its shutdown. Only the
// UI thread touches it.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "pn/bytes/secure.hpp"
#include "pn/station/dispatch.hpp"
#include "pn/station/draw.hpp"
#include "pn/station/factory_transition.hpp"
#include "pn/station/fob_job.hpp"
#include "pn/station/log_capture.hpp"
#include "pn/station/station_context.hpp"
#include "pn/station/steps.hpp"
#include "pn/station/vopa_client.hpp"
#include "pn/transport/pcsc.hpp"
#include "pn/transport/pcsc_api.hpp"

namespace pn::station {

inline constexpr std::size_t kConfigPathCapacity = 4096;
inline constexpr std::size_t kPassphraseCapacity = 256;

using FilePicker = std::function<std::optional<std::string>()>;

// Fields in declaration order; the destructor's order is given there.
struct StationApp {
    StationApp();
    StationApp(const StationApp&) = delete;
    StationApp& operator=(const StationApp&) = delete;
    // Shutdown: stops and joins "nfc-monitor", joins "nfc-dispatch", makes running jobs stale and
    // waits for them, then releases the rest; the passphrase and seed buffers are wiped.
    ~StationApp();

    SharedLogBuffer log_buffer;
    std::optional<transport::MonitorHandle> monitor;
    std::optional<UiReceiver> ui_rx;
    SharedContextSlot shared_context;
    ReaderState reader_state;
    FieldBuffer config_path{kConfigPathCapacity};
    std::optional<VopaConnection> connection;
    pn::bytes::SecureBytes seed;
    std::string seed_uuid;
    FieldBuffer passphrase{kPassphraseCapacity};
    std::string status;
    std::optional<std::string> error;
    std::optional<ProvisionReport> last_outcome;
    SharedSteps steps;
    std::string station_id;
    std::string container_type_id;
    std::string key_bundle_type;
    std::string signing_pubkey_path;
    SharedFlag report_usage_enabled;

    // Beside the window's state: what shutdown waits for, and the "Browse..." dialog.
    SharedRunCounter run_counter;
    SharedJobRegistry jobs;
    std::optional<std::thread> dispatcher;
    FilePicker pick_file;
};

// Seams for tests; the defaults are the real ones.
struct AppOptions {
    std::shared_ptr<transport::PcscApi> api = transport::system_pcsc_api();
    // Starts the monitor thread; throws std::system_error when the system refuses.
    std::function<std::thread(std::function<void()>)> start_thread = [](std::function<void()> f) {
        return std::thread(std::move(f));
    };
    // Where the configuration file is looked for; empty: the working directory.
    std::filesystem::path config_dir;
    FilePicker pick_file;  // empty: pick_file_dialog
};

// The first of "data/vopa-config.toml" and "vopa-config.toml" under `dir` (the working
// directory when empty) whose metadata can be read (a file or a directory), as written here;
// empty when neither exists.
std::string discover_config_path(const std::filesystem::path& dir = {});

// Makes the shared objects and starts the threads. Never fails: a monitor thread that cannot
// start is reported as UiMessage::Error "PC/SC service error: spawn monitor thread: {}" and no
// dispatcher runs; a dispatcher that cannot start is not reported.
std::unique_ptr<StationApp> create_app(SharedLogBuffer log_buffer, AppOptions options = {});

}  // namespace pn::station
