#include "pn/station/update.hpp"

#include <fmt/format.h>

#include <string_view>
#include <type_traits>

#include "pn/station/log_panel.hpp"
#include "pn/station/panels.hpp"

namespace pn::station {
namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// clang 16 (the fuzz build) does not deduce aggregate bases by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void apply_result(StationApp& app, AttemptResult result) {
    if (!result) {
        app.status = fmt::format("VOPA Provisioning error: {}", result.error().message);
        return;
    }
    app.status = result->success ? "VOPA Provisioning OK" : "VOPA Provisioning FAILED";
    app.last_outcome = *std::move(result);
}

// A new fob starts without an outcome: the job of a fob pulled earlier may still have delivered
// its result after the removal, and that outcome and audit record are not this fob's. The status
// line stays until the next result or connect action.
void start_new_fob(StationApp& app) {
    app.reader_state = {ReaderState::FobDetected{}};
    app.last_outcome.reset();
}

}  // namespace

void apply_message(StationApp& app, UiMessage message) {
    std::visit(Overloaded{
                   [&](UiMessage::FobDetected&) { start_new_fob(app); },
                   [&](UiMessage::FobRemoved& removed) {
                       app.reader_state = {ReaderState::Waiting{}};
                       app.last_outcome.reset();
                       // The next fob's job may have begun its list before this frame came.
                       clear_steps_unless(*app.steps, [&] {
                           return app.run_counter &&
                                  app.run_counter->value() != removed.cards_counted;
                       });
                   },
                   [&](UiMessage::Error& e) {
                       app.reader_state = {ReaderState::Error{std::move(e.text)}};
                   },
                   [&](UiMessage::ReaderUpdate& u) {
                       if (u.state) {
                           app.reader_state = std::move(*u.state);
                       }
                   },
                   [&](UiMessage::ProvisionFinished& f) {
                       if (f.result) {
                           apply_result(app, std::move(*f.result));
                       }
                   },
               },
               message.value);
}

void update(StationApp& app, Frame& frame) {
    if (app.ui_rx) {
        while (true) {
            if (auto message = app.ui_rx->try_recv()) {
                apply_message(app, std::move(*message));
                frame.request_repaint();
                continue;
            }
            if (app.ui_rx->disconnected()) {
                const ReaderState stopped{ReaderState::Error{std::string(kMonitorStoppedText)}};
                if (app.reader_state != stopped) {
                    app.reader_state = stopped;
                    frame.request_repaint();
                }
            }
            break;
        }
    }
    frame.request_repaint_after(kTimedRepaint);
    frame.bottom_panel(kLogPanelId, [&](Ui& ui) { show_log_panel(ui, *app.log_buffer); });
    frame.central_panel([&](Ui& ui) { show_vopa_panel(ui, app); });
}

}  // namespace pn::station
