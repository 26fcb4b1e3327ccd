// A drawing interface that records what a frame showed, in order, with colours and fonts, and
// plays the operator's input: button clicks, field edits and opened sections.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pn/station/draw.hpp"

namespace pn::station::testing {

// One recorded element of a frame. The defaulted == compares every field, so an expected entry
// must match style, value, depth, flag and hint too, not just kind and text.
struct Drawn {
    enum class Kind {
        Label,
        Button,
        TextField,
        Collapsing,
        ScrollArea,
        Grid,
        EndRow,
        Row,
        Space,
        Separator
    };
    Kind kind = Kind::Label;
    std::string text;  // label or button text, heading, field/area/grid id
    TextStyle style;
    float value = 0;    // space, separator spacing, area max height, grid columns
    int depth = 0;      // nesting inside rows, areas, grids and sections
    bool flag = false;  // field: password; area: sticks to the bottom; section: open
    std::string hint;
    friend bool operator==(const Drawn&, const Drawn&) = default;
};

// Builders for expected entries: Drawn{kind, text}.with_...(...)
inline Drawn entry(Drawn::Kind kind, std::string text = {}, int depth = 0) {
    // Only kind, text and depth are set. The remaining fields keep their defaults, as a recorded
    // Label or Button without those details would have.
    Drawn d;
    d.kind = kind;
    d.text = std::move(text);
    d.depth = depth;
    return d;
}
// A label with its style, for comparisons where colour or font matter.
inline Drawn entry_label(std::string text, TextStyle style = {}, int depth = 0) {
    Drawn d = entry(Drawn::Kind::Label, std::move(text), depth);
    d.style = style;
    return d;
}
// An entry that carries a number, such as space points or separator spacing, with empty text.
inline Drawn entry_value(Drawn::Kind kind, float value, int depth = 0) {
    Drawn d = entry(kind, {}, depth);
    d.value = value;
    return d;
}

// Records every Ui call into `drawn` in call order and plays queued input. Clicks, edits and open
// sections persist across frames until consumed or, for sections, forever.
class RecordingUi final : public Ui {
  public:
    // ---- input for the next frame ----
    // Clicks the `occurrence`-th button with this text (0 = first in frame order).
    void click(std::string text, int occurrence = 0) {
        // The set key is (text, occurrence). Repeating the same click before it is consumed adds
        // nothing, and a click that matches no button stays queued for later frames.
        clicks_.emplace(std::move(text), occurrence);
    }
    // Replaces the field's text and reports it changed.
    void edit(std::string id, std::string text) { edits_[std::move(id)] = std::move(text); }
    // Sections are never removed from `open_`, so the section stays open on every later frame.
    void open_section(std::string heading) { open_.insert(std::move(heading)); }
    // Returned unchanged by available_height; tests set it to simulate the window height.
    float available = 500;

    // ---- what was drawn ----
    std::vector<Drawn> drawn;
    // Accumulates across frames: reset_frame does not clear it.
    std::vector<std::string> copied;
    // Clears only what belongs to one frame. Pending clicks, edits, open sections and `copied`
    // survive.
    void reset_frame() {
        drawn.clear();
        button_seen_.clear();
    }
    // Label texts in frame order, ignoring nesting depth.
    std::vector<std::string> labels() const {
        std::vector<std::string> out;
        for (const auto& d : drawn) {
            if (d.kind == Drawn::Kind::Label) {
                out.push_back(d.text);
            }
        }
        return out;
    }
    // The first match in frame order, or nullptr. The pointer refers into `drawn`, so a later add
    // or reset_frame can invalidate it.
    const Drawn* find(Drawn::Kind kind, const std::string& text) const {
        for (const auto& d : drawn) {
            if (d.kind == kind && d.text == text) {
                return &d;
            }
        }
        return nullptr;
    }
    const Drawn* find_label(const std::string& text) const {
        return find(Drawn::Kind::Label, text);
    }

    // ---- Ui ----
    void label(std::string_view text, const TextStyle& style) override {
        add(entry_label(std::string(text), style));
    }
    // `n` is how many buttons with this text came before in this frame. For example, the second
    // "Retry" gets n=1 and answers click("Retry", 1). erase makes the click fire once.
    bool button(std::string_view text) override {
        add(entry(Drawn::Kind::Button, std::string(text)));
        const int n = button_seen_[std::string(text)]++;
        return clicks_.erase({std::string(text), n}) > 0;
    }
    // The field's width goes into `value`. Without a pending edit it reports no change.
    bool text_field(const TextFieldSpec& spec, FieldBuffer& buffer) override {
        Drawn d = entry_value(Drawn::Kind::TextField, spec.width);
        d.text = std::string(spec.id);
        d.flag = spec.password;
        d.hint = std::string(spec.hint);
        add(std::move(d));
        const auto it = edits_.find(std::string(spec.id));
        if (it == edits_.end()) {
            return false;
        }
        // An edit is applied and consumed even when the text is unchanged, but it reports a change
        // only when the text actually differed.
        const bool changed = buffer.view() != it->second;
        buffer.assign(it->second);
        edits_.erase(it);
        return changed;
    }
    // The body runs only for opened sections, so closed sections' contents never appear in
    // `drawn`.
    void collapsing(std::string_view heading, const Body& body) override {
        const bool open = open_.contains(std::string(heading));
        Drawn d = entry(Drawn::Kind::Collapsing, std::string(heading));
        d.flag = open;
        add(std::move(d));
        if (open) {
            nested(body);
        }
    }
    // Scroll areas always draw their body one level deeper. `flag` records whether the area sticks
    // to the bottom.
    void scroll_area(const ScrollAreaSpec& spec, const Body& body) override {
        Drawn d = entry_value(Drawn::Kind::ScrollArea, spec.max_height);
        d.text = std::string(spec.id);
        d.flag = spec.stick_to_bottom;
        add(std::move(d));
        nested(body);
    }
    // The hint records spacing truncated to whole points. For example, spacing 8.5 by 4 gives
    // "8x4".
    void grid(const GridSpec& spec, const Body& body) override {
        Drawn d = entry_value(Drawn::Kind::Grid, static_cast<float>(spec.columns));
        d.text = std::string(spec.id);
        d.hint = std::to_string(static_cast<int>(spec.spacing_x)) + "x" +
                 std::to_string(static_cast<int>(spec.spacing_y));
        add(std::move(d));
        nested(body);
    }
    void end_row() override { add(entry(Drawn::Kind::EndRow)); }
    void row(const Body& body) override {
        add(entry(Drawn::Kind::Row));
        nested(body);
    }
    void space(float points) override { add(entry_value(Drawn::Kind::Space, points)); }
    void separator(float spacing) override { add(entry_value(Drawn::Kind::Separator, spacing)); }
    float available_height() override { return available; }
    void copy_text(std::string_view text) override { copied.emplace_back(text); }

  private:
    // Depth always comes from the current nesting, overriding whatever the entry carried. The
    // depth arguments of the builders matter only for expected entries.
    void add(Drawn d) {
        d.depth = depth_;
        drawn.push_back(std::move(d));
    }
    // The container's own entry sits at the outer depth, and everything its body draws sits one
    // deeper.
    void nested(const Body& body) {
        ++depth_;
        body();
        --depth_;
    }
    int depth_ = 0;
    std::set<std::pair<std::string, int>> clicks_;
    std::map<std::string, int> button_seen_;
    std::map<std::string, std::string> edits_;
    std::set<std::string> open_;
};

// All panels draw into the single `ui`, so entries from every panel land in one `drawn` list in
// call order.
class RecordingFrame final : public Frame {
  public:
    RecordingUi ui;
    int immediate_repaints = 0;
    std::vector<std::chrono::milliseconds> delayed_repaints;
    std::vector<std::string> panels;  // "bottom:<id>", "central", in order

    // Resets the per-frame record and the repaint requests, keeping the input queued in `ui`.
    void next_frame() {
        ui.reset_frame();
        immediate_repaints = 0;
        delayed_repaints.clear();
        panels.clear();
    }
    // Counts repaint requests within the frame, so a test can check whether a frame asked to be
    // redrawn at once.
    void request_repaint() override { ++immediate_repaints; }
    void request_repaint_after(std::chrono::milliseconds delay) override {
        delayed_repaints.push_back(delay);
    }
    // The panel is logged as "bottom:<id>" before its body draws, so `panels` shows the panel
    // order.
    void bottom_panel(std::string_view id, const std::function<void(Ui&)>& body) override {
        panels.push_back("bottom:" + std::string(id));
        body(ui);
    }
    void central_panel(const std::function<void(Ui&)>& body) override {
        panels.emplace_back("central");
        body(ui);
    }
};

}  // namespace pn::station::testing
