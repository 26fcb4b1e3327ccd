// The small drawing interface the panels draw through. The window implements it over the GUI
// toolkit (app/); tests implement it with a recorder that keeps what a frame showed, in order,
// with its colours and fonts, and that plays the operator's clicks and typing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pn::station {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

enum class Font : std::uint8_t {
    Body,    // the proportional text font at the default size
    Strong,  // its bold face, for headings
    Body13,  // the proportional font at size 13
    Mono,    // monospace at the default size
    Mono10,  // monospace at size 10
    Mono11,  // monospace at size 11
};

// A label on a line of its own wraps at the panel's right edge; one in a row stays on one line
// unless `wrap` is set, when it wraps at that edge too, its lines starting where the row put it.
struct TextStyle {
    std::optional<Rgb> colour;  // none: the toolkit's text colour
    Font font = Font::Body;
    bool wrap = false;
    friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

// The text of a single-line field in a buffer of fixed capacity that the toolkit edits in place,
// so the text never moves to a new allocation; its bytes are wiped when the buffer is released,
// replaced or cleared. Holds at most capacity() - 1 bytes and a terminating NUL.
class FieldBuffer final {
  public:
    explicit FieldBuffer(std::size_t capacity, std::string_view text = {});
    FieldBuffer(const FieldBuffer&) = delete;
    FieldBuffer& operator=(const FieldBuffer&) = delete;
    ~FieldBuffer();

    // Replaces the text, cut at capacity() - 1 bytes (at a UTF-8 character boundary).
    void assign(std::string_view text);
    void wipe();
    std::string_view view() const;
    bool empty() const { return bytes_[0] == '\0'; }
    char* data() { return bytes_.get(); }
    std::size_t capacity() const { return capacity_; }

  private:
    std::size_t capacity_;
    std::unique_ptr<char[]> bytes_;
};

struct TextFieldSpec {
    std::string_view id;    // unique among the frame's fields
    std::string_view hint;  // shown while the field is empty
    bool password = false;  // characters are not shown, the text cannot be copied out
    float width = 400;
    float height = 18;
};

struct ScrollAreaSpec {
    std::string_view id;
    float max_height = 0;          // the area shrinks to its content when that is smaller
    bool stick_to_bottom = false;  // new content stays in view unless scrolled up
};

struct GridSpec {
    std::string_view id;
    int columns = 2;
    float spacing_x = 0;
    float spacing_y = 0;
};

using Body = std::function<void()>;

class Ui {
  public:
    virtual ~Ui() = default;

    virtual void label(std::string_view text, const TextStyle& style) = 0;
    void label(std::string_view text) { label(text, TextStyle{}); }
    void colored_label(Rgb colour, std::string_view text, Font font = Font::Body) {
        label(text, TextStyle{colour, font});
    }
    // True when clicked in this frame.
    virtual bool button(std::string_view text) = 0;
    // True when the text was changed in this frame.
    virtual bool text_field(const TextFieldSpec& spec, FieldBuffer& buffer) = 0;
    // A section under a clickable heading, closed at first; the toolkit keeps its state.
    virtual void collapsing(std::string_view heading, const Body& body) = 0;
    virtual void scroll_area(const ScrollAreaSpec& spec, const Body& body) = 0;
    // Widgets in the body fill the cells left to right; end_row starts the next row.
    virtual void grid(const GridSpec& spec, const Body& body) = 0;
    virtual void end_row() = 0;
    // The widgets of the body side by side.
    virtual void row(const Body& body) = 0;
    // Empty space along the current direction (across a row, down otherwise).
    virtual void space(float points) = 0;
    virtual void separator(float spacing) = 0;
    // Height still free in the current panel.
    virtual float available_height() = 0;
    // Puts the text on the system clipboard at the end of the frame.
    virtual void copy_text(std::string_view text) = 0;
};

// The toolkit's per-frame context: repaint requests and the two panels of the window.
class Frame {
  public:
    virtual ~Frame() = default;
    virtual void request_repaint() = 0;
    virtual void request_repaint_after(std::chrono::milliseconds delay) = 0;
    // A panel docked at the bottom edge (side margins 8, top and bottom 2).
    virtual void bottom_panel(std::string_view id, const std::function<void(Ui&)>& body) = 0;
    // The rest of the window (margins 8).
    virtual void central_panel(const std::function<void(Ui&)>& body) = 0;
};

}  // namespace pn::station
