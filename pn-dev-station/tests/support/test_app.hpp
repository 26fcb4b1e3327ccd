// A StationApp without threads for window tests: its UI channel's sending end stays with the
// test, the configuration dialog answers what the test says.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pn/station/app_state.hpp"

namespace pn::station::testing {

struct TestApp {
    std::unique_ptr<StationApp> app;
    std::optional<UiSender> tx;
    std::optional<std::string> dialog_answer;
    int dialog_calls = 0;
};

inline std::unique_ptr<TestApp> make_test_app() {
    auto t = std::make_unique<TestApp>();
    t->app = std::make_unique<StationApp>();
    auto& app = *t->app;
    app.log_buffer = std::make_shared<LogBuffer>();
    auto [tx, rx] = transport::make_channel<UiMessage>();
    t->tx.emplace(std::move(tx));
    app.ui_rx.emplace(std::move(rx));
    app.shared_context = std::make_shared<StationContextSlot>();
    app.steps = make_step_list();
    app.report_usage_enabled = std::make_shared<std::atomic<bool>>(false);
    app.pick_file = [raw = t.get()] {
        ++raw->dialog_calls;
        return raw->dialog_answer;
    };
    return t;
}

}  // namespace pn::station::testing
