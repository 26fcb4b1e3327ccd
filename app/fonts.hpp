// The window's faces (DejaVu Sans, Sans Bold, Sans Mono): read once from the fonts folder and
// built into the toolkit's atlas at each display scale.
#pragma once

#include <imgui.h>

#include <filesystem>
#include <vector>

namespace pn::app {

struct FontSet {
    ImFont* body = nullptr;
    ImFont* strong = nullptr;
    ImFont* body13 = nullptr;
    ImFont* mono = nullptr;
    ImFont* mono10 = nullptr;
    ImFont* mono11 = nullptr;
};

inline constexpr float kBodySize = 14;

// The bytes of the faces, read once: the atlas is made again from them whenever the display
// scale changes. An empty face was not found.
struct FontFiles {
    std::vector<unsigned char> sans;
    std::vector<unsigned char> sans_bold;
    std::vector<unsigned char> mono;
    bool complete() const { return !sans.empty() && !sans_bold.empty() && !mono.empty(); }
};

// The faces in `dir`; a face that cannot be read stays empty.
FontFiles read_font_files(const std::filesystem::path& dir);

// The faces from the fonts folder: PN_FONT_DIR, which lies beside the program when relative
// (the Windows build's "fonts"), whatever folder the program was started in. Logs "fonts
// missing in …" when a face cannot be read.
FontFiles read_station_fonts();

// Replaces the atlas's fonts with the faces at `scale` pixels per point and builds it. A
// missing face falls back to the regular face, and that (or a face the atlas cannot build) to
// the toolkit's own font. The atlas keeps pointers into `files`, which must outlive it or its
// next reload.
FontSet load_fonts(ImGuiIO& io, FontFiles& files, float scale);

}  // namespace pn::app
