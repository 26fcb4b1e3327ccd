/*
 * Builds and tears down the station application. create_app sets up OpenSSL and creates the
 * channels and shared state. It starts the reader-monitor thread and, only when that thread
 * exists, the dispatcher that turns reader events into UI messages and jobs. It then hands the UI
 * end of the channel, the configuration path, the step list and the job bookkeeping to the app.
 * The destructor undoes this in a fixed order: monitor, dispatcher, jobs, then the shared parts.
 */
#include "pn/station/app_state.hpp"

#include <fmt/format.h>

#include <array>
#include <system_error>

#include "openssl_init.hpp"
#include "platform.hpp"
#include "pn/station/file_dialog.hpp"
#include "pn/station/vopa_config.hpp"

namespace pn::station {

StationApp::StationApp()
    : station_id(default_station_id()),
      container_type_id(default_container_type_id()),
      key_bundle_type(default_key_bundle_type()),
      signing_pubkey_path(default_signing_pubkey_path()) {}

StationApp::~StationApp() {
    // The monitor's end closes the reader channel, which ends the dispatcher; then no new job
    // can start, and the running ones are made stale and waited for.
    monitor.reset();
    if (dispatcher && dispatcher->joinable()) {
        dispatcher->join();
    }
    if (run_counter && jobs) {
        shutdown_jobs(*run_counter, *jobs);
    }
    ui_rx.reset();
    shared_context.reset();
    connection.reset();
    passphrase.wipe();
}

// Returns the first candidate that exists under dir, as the relative candidate text rather than
// the joined path. A status error counts as absent. Returns an empty string when neither exists.
std::string discover_config_path(const std::filesystem::path& dir) {
    for (const char* candidate : {"data/vopa-config.toml", "vopa-config.toml"}) {
        std::error_code ec;
        const auto status = std::filesystem::status(dir / candidate, ec);
        if (!ec && std::filesystem::exists(status)) {
            return candidate;
        }
    }
    return {};
}

std::unique_ptr<StationApp> create_app(SharedLogBuffer log_buffer, AppOptions options) {
    platform::init_openssl();  // before any of the station's threads can use OpenSSL
    auto app = std::make_unique<StationApp>();
    app->log_buffer = std::move(log_buffer);

    auto shared_context = std::make_shared<StationContextSlot>();
    auto [events_tx, events_rx] = transport::make_channel<transport::ReaderEvent>();
    auto [ui_tx, ui_rx] = transport::make_channel<UiMessage>();
    auto run_counter = std::make_shared<RunCounter>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto jobs = std::make_shared<JobRegistry>();

    std::optional<std::thread> monitor_thread;
    try {
        // If start_thread throws a system_error, the failure is queued as a UI error and the app
        // runs with neither monitor nor dispatcher.
        monitor_thread = options.start_thread(
            [events = std::move(events_tx), stop, api = options.api]() mutable {
                platform::name_current_thread("nfc-monitor");
                try {
                    transport::monitor_readers(std::move(events), std::move(stop), std::move(api));
                } catch (...) {
                    // ends the thread; its channel end is released on the way out
                }
            });
    } catch (const std::system_error& e) {
        const auto text =
            transport::PcscError::service(fmt::format("spawn monitor thread: {}", e.what()))
                .display();
        // The send result is ignored. The receiving end is still held in ui_rx here, so the
        // message waits for the UI once it is moved into the app.
        static_cast<void>(ui_tx.send(UiMessage::error(text)));
    }

    if (monitor_thread) {
        auto dispatcher =
            start_dispatcher(Dispatcher{std::move(events_rx), std::move(ui_tx), run_counter,
                                        shared_context, jobs, options.api});
        // start_dispatcher may yield nothing; the monitor is still kept, so its reader channel
        // stays open until the app ends.
        if (dispatcher) {
            app->dispatcher = std::move(*dispatcher);
        }
        app->monitor.emplace(stop, std::move(*monitor_thread));
    }
    // Without a monitor thread the dispatcher's parts are released here, unused.

    app->ui_rx.emplace(std::move(ui_rx));
    app->shared_context = std::move(shared_context);
    app->config_path.assign(discover_config_path(options.config_dir));
    app->steps = make_step_list();
    // Usage reporting starts switched off.
    app->report_usage_enabled = std::make_shared<std::atomic<bool>>(false);
    app->run_counter = std::move(run_counter);
    app->jobs = std::move(jobs);
    app->pick_file =
        options.pick_file ? std::move(options.pick_file) : FilePicker(pick_file_dialog);
    return app;
}

}  // namespace pn::station
