// The window's faces as the station loads them, built into the toolkit's atlas without a window:
// the letters of paths beyond Latin-1 have glyphs of their own, and the atlas stays small.
#include "../fonts.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <utility>
#include <vector>

namespace pn::app {
namespace {

constexpr float kScale = 1.5F;

class StationFonts : public ::testing::Test {
  protected:
    void SetUp() override {
        context_ = ImGui::CreateContext();
        files_ = read_station_fonts();
        ASSERT_TRUE(files_.complete()) << "the DejaVu faces were not found";
        fonts_ = load_fonts(ImGui::GetIO(), files_, kScale);
    }
    void TearDown() override { ImGui::DestroyContext(context_); }

    ImGuiContext* context_ = nullptr;
    FontFiles files_;  // the atlas points into these bytes
    FontSet fonts_;
};

// Every face the panels use, by name.
std::vector<std::pair<const char*, ImFont*>> faces_of(const FontSet& f) {
    return {{"Body", f.body}, {"Strong", f.strong}, {"Body13", f.body13},
            {"Mono", f.mono}, {"Mono10", f.mono10}, {"Mono11", f.mono11}};
}

// The code points the toolkit draws for `text` (its own UTF-8 decoder, as in drawing).
std::vector<unsigned int> code_points(const std::string& text) {
    std::vector<unsigned int> out;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        unsigned int c = 0;
        p += ImTextCharFromUtf8(&c, p, end);
        out.push_back(c);
    }
    return out;
}

TEST_F(StationFonts, LettersOfPathsHaveGlyphsOfTheirOwnInEveryFace) {
    const std::pair<const char*, std::string> texts[] = {
        {"German, Greek and Polish", "C:\\users\\Jürgen\\Desktop\\Station Ω\\pki\\fehlt-ł.pem"},
        {"Czech and Hungarian", "D:\\čtečka\\Příbram\\Győr-ű.pem"},
        {"Romanian and Turkish (Latin Extended-B)", "șț ǎ ğİ"},
        {"Greek", "Αθήνα\\κλειδιά"},
        {"Cyrillic and its supplement", "Пользователь\\ёЖя Ґєї ў Ԛ"},
    };
    for (const auto& [name, font] : faces_of(fonts_)) {
        // A letter without a glyph is drawn as the fallback, which must be "�".
        ASSERT_EQ(font->FallbackChar, 0xFFFD) << name;
        for (const auto& [what, text] : texts) {
            for (const unsigned int c : code_points(text)) {
                const ImFontGlyph* glyph = font->FindGlyph(static_cast<ImWchar>(c));
                EXPECT_TRUE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr &&
                            glyph != font->FallbackGlyph)
                    << name << ", " << what << ": U+" << std::hex << std::uppercase << c
                    << " drawn as U+FFFD";
            }
        }
    }
}

TEST_F(StationFonts, LettersThatDejaVuLacksAreDrawnAsTheFallback) {
    // "測試" (CJK): DejaVu has none, so the window shows "�" for them.
    for (const auto& [name, font] : faces_of(fonts_)) {
        for (const unsigned int c : code_points("測試")) {
            EXPECT_EQ(font->FindGlyph(static_cast<ImWchar>(c)), font->FallbackGlyph) << name;
        }
    }
}

TEST_F(StationFonts, AtlasStaysSmallAtDisplayScale15) {
    // Measured at 1.5: 1024 x 1024 (512 x 1024 with Latin-1 alone); every glyph of the three
    // faces would take 2048 x 2048. Each side grows by powers of two, so the bound is the next
    // step: 2 M pixels, 8 MiB as the RGBA texture the renderer uploads.
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    ASSERT_TRUE(atlas.IsBuilt());
    EXPECT_LE(static_cast<long>(atlas.TexWidth) * atlas.TexHeight, 2048L * 1024)
        << atlas.TexWidth << " x " << atlas.TexHeight;
}

}  // namespace
}  // namespace pn::app
