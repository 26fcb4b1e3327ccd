#include "fonts.hpp"

#include <array>
#include <fstream>
#include <string>
#include <string_view>

#include "pn/log/log.hpp"
#include "pn/station/program_folder.hpp"

#ifndef PN_FONT_DIR
#define PN_FONT_DIR "/usr/share/fonts/truetype/dejavu"
#endif

namespace pn::app {
namespace {

std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

std::filesystem::path font_folder() {
    constexpr std::string_view kDir = PN_FONT_DIR;
    const std::filesystem::path dir(std::u8string(kDir.begin(), kDir.end()));
    if (dir.is_absolute()) {
        return dir;
    }
    const auto program = station::platform::program_folder();
    if (!program) {
        PN_WARN("pn_dev_station::app", "program folder unknown: {}", program.error());
        return dir;
    }
    return *program / dir;
}

}  // namespace

FontFiles read_font_files(const std::filesystem::path& dir) {
    // Read here rather than by the toolkit: its file calls take a path in the ANSI code page
    // on Windows, so a folder with letters beyond it would not open.
    const auto read = [&dir](const char* file) {
        std::vector<unsigned char> bytes;
        std::ifstream in(dir / file, std::ios::binary);
        std::array<char, 1 << 16> chunk{};
        while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) ||
               in.gcount() > 0) {
            bytes.insert(bytes.end(), chunk.data(), chunk.data() + in.gcount());
        }
        if (in.bad()) {
            bytes.clear();  // a read error: the face is not used
        }
        return bytes;
    };
    return FontFiles{read("DejaVuSans.ttf"), read("DejaVuSans-Bold.ttf"),
                     read("DejaVuSansMono.ttf")};
}

FontFiles read_station_fonts() {
    const std::filesystem::path dir = font_folder();
    FontFiles files = read_font_files(dir);
    if (!files.complete()) {
        PN_WARN("pn_dev_station::app", "fonts missing in {}; using the built-in font", utf8(dir));
    }
    return files;
}

FontSet load_fonts(ImGuiIO& io, FontFiles& files, float scale) {
    // Latin-1, Latin Extended-A and -B ("ł", "č", "ș"), Greek, Cyrillic and its supplement
    // (what DejaVu covers of those), general punctuation (the em dash), arrows
    // ("0x0000 → 0x0002") and U+FFFD, which stands for any other letter (CJK among them).
    static const ImWchar kRanges[] = {0x0020, 0x024F, 0x0370, 0x052F, 0x2000, 0x206F,
                                      0x2190, 0x21FF, 0xFFFD, 0xFFFD, 0};
    io.Fonts->Clear();
    ImFontConfig config;
    // Whole pixels: small text stays sharp.
    config.OversampleH = 1;
    config.OversampleV = 1;
    config.PixelSnapH = true;
    config.FontDataOwnedByAtlas = false;  // the bytes stay in `files`
    auto face = [&](std::vector<unsigned char>& bytes, float size) -> ImFont* {
        if (bytes.empty()) {
            return nullptr;
        }
        return io.Fonts->AddFontFromMemoryTTF(bytes.data(), static_cast<int>(bytes.size()),
                                              size * scale, &config, kRanges);
    };
    FontSet fonts;
    fonts.body = face(files.sans, kBodySize);
    if (fonts.body == nullptr) {
        ImFontConfig builtin;
        builtin.SizePixels = 13 * scale;  // its own design size
        fonts.body = io.Fonts->AddFontDefault(&builtin);
    }
    fonts.strong = face(files.sans_bold, kBodySize);
    fonts.body13 = face(files.sans, 13);
    fonts.mono = face(files.mono, kBodySize);
    fonts.mono10 = face(files.mono, 10);
    fonts.mono11 = face(files.mono, 11);
    for (ImFont** f : {&fonts.strong, &fonts.body13, &fonts.mono, &fonts.mono10, &fonts.mono11}) {
        if (*f == nullptr) {
            *f = fonts.body;
        }
    }
    if (!io.Fonts->Build()) {
        // A face the rasteriser refuses (a damaged file): the toolkit's own font alone.
        io.Fonts->Clear();
        ImFontConfig builtin;
        builtin.SizePixels = 13 * scale;
        ImFont* f = io.Fonts->AddFontDefault(&builtin);
        fonts = FontSet{f, f, f, f, f, f};
        io.Fonts->Build();
    }
    return fonts;
}

}  // namespace pn::app
