/*
 * Draws station::Ui items with Dear ImGui's immediate-mode calls. A stack of scopes records the
 * layout each nested body runs in (vertical, row or grid) and how many items it has placed, so
 * before_item can emit SameLine or table calls ahead of each item; begin_panel resets it to one
 * vertical scope. Scroll areas shrink to the content height measured on the previous frame.
 * Password edit buffers and the frame's queued characters are wiped after use, and copied text
 * reaches the clipboard only in end_frame. central_panel fills the height that bottom_panel
 * measured, so bottom_panel goes first in a frame.
 */
#include "imgui_ui.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <utility>

#include "pn/bytes/secure.hpp"

namespace pn::app {
namespace {

ImU32 to_colour(station::Rgb c) {
    return IM_COL32(c.r, c.g, c.b, 255);
}

template <typename T>
void wipe_vector(ImVector<T>& v) {
    if (v.Data != nullptr && v.Capacity > 0) {
        pn::bytes::secure_wipe(v.Data, static_cast<std::size_t>(v.Capacity) * sizeof(T));
    }
}

// Undecorated panels that the frame places and sizes itself every frame, with no saved layout and
// no scrolling of the panel window itself.
constexpr ImGuiWindowFlags kPanelFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
    ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollbar |
    ImGuiWindowFlags_NoScrollWithMouse;

}  // namespace

void ImguiUi::set_fonts(FontSet fonts, float scale) {
    fonts_ = fonts;
    scale_ = scale;
    content_heights_.clear();  // measured at the old scale
    // Each face is reported to the observer as a zero-width box as tall as its pixel size.
    if (observer_) {
        const std::pair<const char*, ImFont*> faces[] = {
            {"Body", fonts.body}, {"Strong", fonts.strong}, {"Body13", fonts.body13},
            {"Mono", fonts.mono}, {"Mono10", fonts.mono10}, {"Mono11", fonts.mono11}};
        for (const auto& [name, f] : faces) {
            observer_("font", name, ImVec2(0, 0), ImVec2(0, f->FontSize));
        }
    }
}

ImFont* ImguiUi::font(station::Font f) const {
    switch (f) {
        case station::Font::Body:
            return fonts_.body;
        case station::Font::Strong:
            return fonts_.strong;
        case station::Font::Body13:
            return fonts_.body13;
        case station::Font::Mono:
            return fonts_.mono;
        case station::Font::Mono10:
            return fonts_.mono10;
        case station::Font::Mono11:
            return fonts_.mono11;
    }
    // Reached only for a value outside the enum's named cases.
    return fonts_.body;
}

void ImguiUi::begin_panel() {
    // Each panel starts with a single vertical scope, dropping whatever the previous panel left.
    scopes_.assign(1, Scope{});
}

// Every item calls this first: a row puts each item after its first on the same line; a grid
// starts a new table row only after end_row asked for one, then moves to the next column.
void ImguiUi::before_item() {
    Scope& s = top();
    switch (s.layout) {
        case Layout::Vertical:
            break;
        case Layout::Row:
            if (s.items > 0) {
                ImGui::SameLine();
            }
            break;
        case Layout::Grid:
            if (s.row_pending) {
                ImGui::TableNextRow();
                s.row_pending = false;
            }
            ImGui::TableNextColumn();
            break;
    }
    ++s.items;
}

void ImguiUi::observe(std::string_view kind, std::string_view text) {
    if (observer_) {
        observer_(kind, text, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    }
}

void ImguiUi::label(std::string_view text, const station::TextStyle& style) {
    before_item();
    ImFont* f = font(style.font);
    ImGui::PushFont(f);
    if (style.colour) {
        ImGui::PushStyleColor(ImGuiCol_Text, to_colour(*style.colour));
    }
    // Text in a vertical scope always wraps at the window's edge (wrap position 0); in rows and
    // grids only when the style asks.
    const bool wrap = top().layout == Layout::Vertical || style.wrap;
    if (top().layout == Layout::Row) {
        ImGui::AlignTextToFramePadding();  // level with the fields and buttons beside it
    }
    if (wrap) {
        ImGui::PushTextWrapPos(0.0F);
    }
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    observe("label", text);
    if (wrap) {
        ImGui::PopTextWrapPos();
    }
    if (style.colour) {
        ImGui::PopStyleColor();
    }
    ImGui::PopFont();
}

bool ImguiUi::button(std::string_view text) {
    before_item();
    const std::string id(text);
    const bool clicked = ImGui::Button(id.c_str());
    observe("button", text);
    return clicked;
}

bool ImguiUi::text_field(const station::TextFieldSpec& spec, station::FieldBuffer& buffer) {
    before_item();
    // "##" keeps the id as the widget's identity without showing it as a label.
    const std::string id = "##" + std::string(spec.id);
    const std::string hint(spec.hint);
    const ImGuiStyle& style = ImGui::GetStyle();
    // Centres the text in the requested height: if spec.height comes to 28 pixels with a 14-pixel
    // font, pad_y is 7; a font taller than the field gets no padding.
    const float pad_y = std::max(0.0F, (px(spec.height) - ImGui::GetFontSize()) / 2);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(style.FramePadding.x, pad_y));
    ImGui::SetNextItemWidth(px(spec.width));
    const ImGuiInputTextFlags flags = spec.password ? ImGuiInputTextFlags_Password : 0;
    const bool changed =
        ImGui::InputTextWithHint(id.c_str(), hint.c_str(), buffer.data(), buffer.capacity(), flags);
    ImGui::PopStyleVar();
    observe("field", spec.id);
    // Once a password field loses focus, its text is wiped from ImGui's shared edit state, which
    // keeps it after editing ends.
    if (spec.password && ImGui::IsItemDeactivated()) {
        wipe_inactive_field_state();
    }
    return changed;
}

void ImguiUi::wipe_inactive_field_state() {
    ImGuiContext* g = ImGui::GetCurrentContext();
    if (g == nullptr) {
        return;
    }
    ImGuiInputTextState& state = g->InputTextState;
    // The state belongs to whichever field was edited last; wiping it while that field is still
    // active would destroy what is being typed.
    if (state.ID != 0 && g->ActiveId == state.ID) {
        return;  // still being edited
    }
    wipe_vector(state.TextW);
    wipe_vector(state.TextA);
    wipe_vector(state.InitialTextA);
    // The text editor's state includes its undo buffers, which can hold typed characters too.
    pn::bytes::secure_wipe(&state.Stb, sizeof(state.Stb));
    state.ID = 0;  // the next field to be edited starts afresh
}

void ImguiUi::collapsing(std::string_view heading, const station::Body& body) {
    before_item();
    const std::string id(heading);
    // The body runs in its own vertical scope only while the header is open; a closed section
    // draws nothing below it.
    const bool open = ImGui::CollapsingHeader(id.c_str());
    observe("section", heading);
    if (open) {
        scopes_.push_back(Scope{});
        body();
        scopes_.pop_back();
    }
}

void ImguiUi::scroll_area(const station::ScrollAreaSpec& spec, const station::Body& body) {
    before_item();
    const std::string id(spec.id);
    const ImGuiID key = ImGui::GetID(id.c_str());
    // The smaller of the maximum and last frame's content: a maximum of 200 pixels and 80 measured
    // give an 80-pixel area.
    float height = px(spec.max_height);
    if (const auto it = content_heights_.find(key); it != content_heights_.end()) {
        height = std::min(height, it->second);
    }
    // At least 1 pixel, as a zero height would make BeginChild fill the remaining space.
    height = std::max(height, 1.0F);
    if (ImGui::BeginChild(id.c_str(), ImVec2(0, height), false)) {
        // Taken before the body adds items, so new lines keep the view at the bottom only if it
        // was already there.
        const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
        scopes_.push_back(Scope{});
        body();
        scopes_.pop_back();
        // The cursor ends one item spacing below the last item; without it this is the content's
        // own height, kept for the next frame.
        const float content = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y;
        content_heights_[key] = std::max(content, 1.0F);
        if (spec.stick_to_bottom && at_bottom) {
            ImGui::SetScrollHereY(1.0F);
        }
    }
    // Called whatever BeginChild returned, as ImGui requires.
    ImGui::EndChild();
}

void ImguiUi::grid(const station::GridSpec& spec, const station::Body& body) {
    before_item();
    const std::string id(spec.id);
    // Half of each spacing on each cell side, so two neighbouring cells together leave the full
    // spacing.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding,
                        ImVec2(px(spec.spacing_x) / 2, px(spec.spacing_y) / 2));
    // Fixed-fit sizing makes each column as wide as its widest cell.
    if (ImGui::BeginTable(id.c_str(), spec.columns, ImGuiTableFlags_SizingFixedFit)) {
        scopes_.push_back(Scope{Layout::Grid});
        body();
        scopes_.pop_back();
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
}

void ImguiUi::end_row() {
    // Outside a grid this does nothing; inside one, the next item starts a new table row.
    if (top().layout == Layout::Grid) {
        top().row_pending = true;
    }
}

void ImguiUi::row(const station::Body& body) {
    before_item();
    // The group makes the whole row count as one item to an enclosing row or grid.
    ImGui::BeginGroup();
    scopes_.push_back(Scope{Layout::Row});
    body();
    scopes_.pop_back();
    ImGui::EndGroup();
}

void ImguiUi::space(float points) {
    const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
    if (top().layout == Layout::Row) {
        // Inside a row the space runs along the line; zero or less adds nothing, and the item
        // spacing ImGui already adds is subtracted so the gap totals what was asked.
        if (points <= 0) {
            return;
        }
        before_item();
        ImGui::Dummy(ImVec2(std::max(px(points) - spacing.x, 0.0F), 0));
        return;
    }
    before_item();
    // Elsewhere the same, downwards.
    ImGui::Dummy(ImVec2(0, std::max(px(points) - spacing.y, 0.0F)));
}

void ImguiUi::separator(float spacing) {
    before_item();
    // Half the spacing above the line and half below, each less the item spacing ImGui adds
    // anyway.
    const float gap = std::max(px(spacing) / 2 - ImGui::GetStyle().ItemSpacing.y, 0.0F);
    ImGui::Dummy(ImVec2(0, gap));
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0, gap));
}

float ImguiUi::available_height() {
    // Back to points at the current scale.
    return ImGui::GetContentRegionAvail().y / scale_;
}

void ImguiUi::copy_text(std::string_view text) {
    // Held until end_frame, outside the drawing; a later copy in the same frame replaces it.
    clipboard_ = std::string(text);
}

void ImguiUi::end_frame() {
    if (clipboard_) {
        ImGui::SetClipboardText(clipboard_->c_str());
        clipboard_.reset();
    }
    // The characters typed this frame are wiped, as they may have gone into a password field.
    wipe_vector(ImGui::GetIO().InputQueueCharacters);
}

void ImguiFrame::bottom_panel(std::string_view id, const std::function<void(station::Ui&)>& body) {
    const std::string name = "##" + std::string(id);
    // Pinned by its bottom-left corner (pivot 0, 1) to the display's bottom edge at full width; a
    // zero height lets it fit its content, at least 20 points tall.
    ImGui::SetNextWindowPos(ImVec2(0, display_.y), ImGuiCond_Always, ImVec2(0, 1));
    ImGui::SetNextWindowSize(ImVec2(display_.x, 0));
    const float s = ui_.scale();
    ImGui::SetNextWindowSizeConstraints(ImVec2(display_.x, 20 * s), ImVec2(display_.x, FLT_MAX));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8 * s, 2 * s));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::Begin(name.c_str(), nullptr, kPanelFlags);
    ui_.begin_panel();
    body(ui_);
    // Kept for central_panel, which fills the height above it.
    bottom_height_ = ImGui::GetWindowHeight();
    ImGui::End();
    ImGui::PopStyleVar(3);
}

void ImguiFrame::central_panel(const std::function<void(station::Ui&)>& body) {
    ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
    // At least 1 pixel tall, even when the bottom panel takes the whole display.
    ImGui::SetNextWindowSize(ImVec2(display_.x, std::max(display_.y - bottom_height_, 1.0F)),
                             ImGuiCond_Always);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8 * ui_.scale(), 8 * ui_.scale()));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::Begin("##central_panel", nullptr, kPanelFlags);
    ui_.begin_panel();
    ui_.note_central_panel();
    body(ui_);
    ImGui::End();
    ImGui::PopStyleVar(3);
}

}  // namespace pn::app
