// The drawing interface over Dear ImGui: labels, buttons, fields, sections, scroll areas, grids
// and rows, and the window's two fixed panels. Only the UI thread uses it.
#pragma once

#include <imgui.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fonts.hpp"
#include "pn/station/draw.hpp"

namespace pn::app {

// Called after each label, button, field and section heading with its screen rectangle, with
// "panel" and "central" as the central panel begins, and with "font" and each face's name when
// the faces change, the rectangle (0, 0)-(0, pixel size).
using WidgetObserver =
    std::function<void(std::string_view kind, std::string_view text, ImVec2 min, ImVec2 max)>;

class ImguiUi final : public station::Ui {
  public:
    // The sizes the panels give are in points: `scale` pixels each.
    void set_fonts(FontSet fonts, float scale);
    float scale() const { return scale_; }

    void set_observer(WidgetObserver observer) { observer_ = std::move(observer); }
    // After the frame was rendered: hands the copied text to the clipboard and wipes the
    // toolkit's queue of typed characters.
    void end_frame();
    // Wipes what the toolkit keeps of the text of a field that is no longer being edited.
    static void wipe_inactive_field_state();

    void label(std::string_view text, const station::TextStyle& style) override;
    bool button(std::string_view text) override;
    bool text_field(const station::TextFieldSpec& spec, station::FieldBuffer& buffer) override;
    void collapsing(std::string_view heading, const station::Body& body) override;
    void scroll_area(const station::ScrollAreaSpec& spec, const station::Body& body) override;
    void grid(const station::GridSpec& spec, const station::Body& body) override;
    void end_row() override;
    void row(const station::Body& body) override;
    void space(float points) override;
    void separator(float spacing) override;
    float available_height() override;
    void copy_text(std::string_view text) override;

    void begin_panel();
    // Tells the observer that the central panel's items follow.
    void note_central_panel() { observe("panel", "central"); }

  private:
    enum class Layout { Vertical, Row, Grid };
    struct Scope {
        Layout layout = Layout::Vertical;
        int items = 0;
        bool row_pending = false;
    };
    void before_item();
    void observe(std::string_view kind, std::string_view text);
    ImFont* font(station::Font f) const;
    Scope& top() { return scopes_.back(); }

    float px(float points) const { return points * scale_; }

    FontSet fonts_;
    float scale_ = 1;
    std::vector<Scope> scopes_{Scope{}};
    std::unordered_map<ImGuiID, float> content_heights_;
    std::optional<std::string> clipboard_;
    WidgetObserver observer_;
};

// The toolkit's per-frame context: the bottom panel first, the central panel in what remains.
class ImguiFrame final : public station::Frame {
  public:
    ImguiFrame(ImguiUi& ui, ImVec2 display) : ui_(ui), display_(display) {}

    // How long to wait for events before the next frame: 0 after an immediate request.
    std::chrono::milliseconds wait() const { return wait_; }

    void request_repaint() override { wait_ = std::chrono::milliseconds(0); }
    void request_repaint_after(std::chrono::milliseconds delay) override {
        wait_ = std::min(wait_, delay);
    }
    void bottom_panel(std::string_view id, const std::function<void(station::Ui&)>& body) override;
    void central_panel(const std::function<void(station::Ui&)>& body) override;

  private:
    ImguiUi& ui_;
    ImVec2 display_;
    float bottom_height_ = 0;
    std::chrono::milliseconds wait_{1000};
};

}  // namespace pn::app
