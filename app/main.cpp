// The station's entry point: logging, the window, the per-frame loop, and shutdown in the
// reverse order of set-up. Takes no arguments; exits 0 after the window closed, or 1 with an
// "Error: " line on standard error (and in a message box where no one reads it) when the window
// could not be made.
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "console.hpp"
#include "display_scale.hpp"
#include "imgui_ui.hpp"
#include "pn/log/log.hpp"
#include "pn/station/app_state.hpp"
#include "pn/station/log_capture.hpp"
#include "pn/station/update.hpp"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 860;
constexpr const char* kTitle = "Pellanor — from files";

std::string g_glfw_error;  // the last error GLFW reported, for the exit message

void glfw_error_callback(int code, const char* description) {
    g_glfw_error = std::string(description != nullptr ? description : "unknown") + " (GLFW " +
                   std::to_string(code) + ")";
}

// Set when the system asks for the window's contents again (uncovered, resized).
bool g_damaged = true;

void window_refresh_callback(GLFWwindow* /*window*/) {
    g_damaged = true;
}

// The bytes of what a frame draws: vertices, indices and commands of every list, the display
// and the framebuffer. A timed repaint whose frame draws the same as the one on screen needs no
// rendering: the window keeps showing it, and the process does not rasterize an unchanged image.
void frame_signature(const ImDrawData& data, int width, int height,
                     std::vector<unsigned char>& out) {
    out.clear();
    const auto put = [&out](const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        out.insert(out.end(), b, b + n);
    };
    put(&width, sizeof width);
    put(&height, sizeof height);
    put(&data.DisplayPos, sizeof data.DisplayPos);
    put(&data.DisplaySize, sizeof data.DisplaySize);
    put(&data.FramebufferScale, sizeof data.FramebufferScale);
    for (int i = 0; i < data.CmdListsCount; ++i) {
        const ImDrawList& list = *data.CmdLists[i];
        put(list.VtxBuffer.Data, static_cast<std::size_t>(list.VtxBuffer.size_in_bytes()));
        put(list.IdxBuffer.Data, static_cast<std::size_t>(list.IdxBuffer.size_in_bytes()));
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            put(&cmd.ClipRect, sizeof cmd.ClipRect);
            put(&cmd.TextureId, sizeof cmd.TextureId);
            put(&cmd.VtxOffset, sizeof cmd.VtxOffset);
            put(&cmd.IdxOffset, sizeof cmd.IdxOffset);
            put(&cmd.ElemCount, sizeof cmd.ElemCount);
            const bool callback = cmd.UserCallback != nullptr;
            put(&callback, sizeof callback);
        }
    }
}

int fail(const std::string& what) {
    pn::app::report_start_failure(kTitle, what);
    return 1;
}

#ifdef PN_WIDGET_PROBE
// Test build: prints each widget's screen rectangle when it changes, for the window tests. A
// text that occurs twice in a frame is told apart by its number ("Copy#1"). Labels are not
// placed: the central panel's labels of a frame are printed as one "frame" line, in drawing
// order and separated by 0x1F, whenever they differ from the last frame printed (long texts,
// such as the audit record, are left out).
void print_central_labels(const std::vector<std::string>& labels) {
    static std::vector<std::string> printed;
    if (labels == printed) {
        return;
    }
    printed = labels;
    std::string line = "frame";
    for (std::size_t i = 0; i < labels.size(); ++i) {
        line += i == 0 ? '\t' : '\x1f';
        line += labels[i];
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void print_widget(std::string_view kind, std::string_view text, ImVec2 min, ImVec2 max) {
    static std::unordered_map<std::string, std::string> last;
    static std::unordered_map<std::string, int> seen_in_frame;
    static std::vector<std::string> central_labels;
    static bool in_central = false;
    static int frame = -1;
    if (ImGui::GetFrameCount() != frame) {
        if (in_central) {
            print_central_labels(central_labels);
        }
        frame = ImGui::GetFrameCount();
        seen_in_frame.clear();
        central_labels.clear();
        in_central = false;
    }
    constexpr std::size_t kLongestLabel = 400;
    if (kind == "panel") {
        in_central = true;
        return;
    }
    if (kind == "label") {
        if (in_central && text.size() <= kLongestLabel) {
            std::string one(text);
            std::replace(one.begin(), one.end(), '\n', ' ');
            central_labels.push_back(std::move(one));
        }
        return;
    }
    std::string key = std::string(kind) + "\t" + std::string(text);
    if (const int n = seen_in_frame[key]++; n > 0) {
        key += "#" + std::to_string(n);
    }
    const std::string rect = std::to_string(static_cast<int>(min.x)) + " " +
                             std::to_string(static_cast<int>(min.y)) + " " +
                             std::to_string(static_cast<int>(max.x)) + " " +
                             std::to_string(static_cast<int>(max.y));
    if (auto& seen = last[key]; seen != rect) {
        seen = rect;
        std::printf("widget\t%s\t%s\n", key.c_str(), rect.c_str());
        std::fflush(stdout);
    }
}
#endif

}  // namespace

int main() {
    const pn::app::Console console;  // before logging, whose sink takes the standard-error handle
    // Logging: filter, standard error, then the window's log panel.
    auto log_buffer = std::make_shared<pn::station::LogBuffer>();
    pn::log::install(pn::station::UiLogLayer(log_buffer).hook());

    glfwSetErrorCallback(glfw_error_callback);
    if (glfwInit() == GLFW_FALSE) {
        return fail("cannot initialise the windowing system: " + g_glfw_error);
    }
    const char* glsl_version = "#version 130";
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    // Sizes are points: the window is made at the monitor's scale, and shown once it fits.
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(kWidth, kHeight, kTitle, nullptr, nullptr);
    if (window == nullptr) {
        const std::string error = g_glfw_error;
        glfwTerminate();
        return fail("cannot open the window: " + error);
    }
    pn::app::fit_to_work_area(window);
    glfwShowWindow(window);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    glfwSetWindowRefreshCallback(window, window_refresh_callback);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // the station keeps no state between runs
    // A steady caret: a blinking one changes the picture twice a second for as long as a field
    // has the focus, and each change is a full repaint.
    io.ConfigInputTextCursorBlink = false;
    ImGui::StyleColorsDark();
    if (!ImGui_ImplGlfw_InitForOpenGL(window, true)) {
        ImGui::DestroyContext();
        glfwDestroyWindow(window);
        glfwTerminate();
        return fail("cannot attach the toolkit to the window");
    }
    if (!ImGui_ImplOpenGL3_Init(glsl_version)) {
        const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
        const std::string what = std::string("cannot start the OpenGL 3 renderer (OpenGL ") +
                                 (version != nullptr ? version : "version unknown") + ")";
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
        glfwDestroyWindow(window);
        glfwTerminate();
        return fail(what);
    }

    pn::app::DisplayScale scale(window, pn::app::read_station_fonts());
    pn::app::ImguiUi ui;
#ifdef PN_WIDGET_PROBE
    ui.set_observer(print_widget);
#endif

    auto app = pn::station::create_app(log_buffer);

    std::chrono::milliseconds wait{0};
    std::vector<unsigned char> shown;  // what the window shows now
    std::vector<unsigned char> signature;
    while (glfwWindowShouldClose(window) == GLFW_FALSE && !pn::app::console_close_requested()) {
        // Sleeps until input arrives or the requested repaint is due.
        glfwWaitEventsTimeout(static_cast<double>(wait.count()) / 1000.0);

        scale.update(ui);
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();

        pn::app::ImguiFrame frame(ui, io.DisplaySize);
        pn::station::update(*app, frame);
        wait = frame.wait();

        ImGui::Render();
        int width = 0;
        int height = 0;
        glfwGetFramebufferSize(window, &width, &height);
        frame_signature(*ImGui::GetDrawData(), width, height, signature);
        const bool unchanged = !g_damaged && signature == shown;
        if (!unchanged) {
            glViewport(0, 0, width, height);
            glClearColor(0.1F, 0.1F, 0.1F, 1.0F);
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        }
        ui.end_frame();
        if (!unchanged) {
            glfwSwapBuffers(window);
            shown.swap(signature);
            g_damaged = false;
        }
    }

    // The window goes at once; a job still running reaches its end before the process does.
    glfwHideWindow(window);
    // Shutdown in reverse order: the station (monitor, dispatcher, jobs), then the toolkit.
    app.reset();
    pn::app::ImguiUi::wipe_inactive_field_state();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    console.shutdown_done(0);
    return 0;
}
