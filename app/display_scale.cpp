/*
 * Keeps the window inside its monitor and its fonts and style at that monitor's pixels per point.
 * window_scale derives the scale from GLFW's content scale and the window-to-framebuffer ratio.
 * fit_to_work_area uses the monitor under the window's centre. DisplayScale::update rebuilds
 * fonts, style and renderer objects only when the scale has changed, then hands the fonts to
 * ImguiUi.
 */
#include "display_scale.hpp"

#include <backends/imgui_impl_opengl3.h>

#include <algorithm>

namespace pn::app {
namespace {

// The monitor that holds the window's centre; the primary one when none does.
GLFWmonitor* monitor_of(GLFWwindow* window) {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    glfwGetWindowPos(window, &x, &y);
    glfwGetWindowSize(window, &w, &h);
    // A window at (100, 50) sized 800 x 600 has its centre at (500, 350).
    const int cx = x + w / 2;
    const int cy = y + h / 2;
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    for (int i = 0; i < count; ++i) {
        int mx = 0;
        int my = 0;
        glfwGetMonitorPos(monitors[i], &mx, &my);
        const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
        if (mode != nullptr && cx >= mx && cx < mx + mode->width && cy >= my &&
            cy < my + mode->height) {
            return monitors[i];
        }
    }
    return glfwGetPrimaryMonitor();
}

}  // namespace

float window_scale(GLFWwindow* window) {
    float sx = 1;
    float sy = 1;
    glfwGetWindowContentScale(window, &sx, &sy);
    int w = 0;
    int h = 0;
    int fw = 0;
    int fh = 0;
    glfwGetWindowSize(window, &w, &h);
    glfwGetFramebufferSize(window, &fw, &fh);
    float scale = sx;
    if (w > 0 && fw > 0) {
        // A content scale of 2 where window coordinates are points (800 wide, framebuffer 1600)
        // gives 2 * 800 / 1600 = 1, as the framebuffer already doubles; where both are 1600 it
        // stays 2.
        scale = sx * static_cast<float>(w) / static_cast<float>(fw);
    }
    return scale > 0 ? scale : 1;
}

void fit_to_work_area(GLFWwindow* window) {
    GLFWmonitor* monitor = monitor_of(window);
    if (monitor == nullptr) {
        return;
    }
    int ax = 0;
    int ay = 0;
    int aw = 0;
    int ah = 0;
    glfwGetMonitorWorkarea(monitor, &ax, &ay, &aw, &ah);
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    glfwGetWindowFrameSize(window, &left, &top, &right, &bottom);
    const int max_w = aw - left - right;
    const int max_h = ah - top - bottom;
    if (max_w <= 0 || max_h <= 0) {
        return;  // nothing sensible to fit into
    }
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    glfwGetWindowPos(window, &x, &y);
    glfwGetWindowSize(window, &w, &h);
    const int fit_w = std::min(w, max_w);
    const int fit_h = std::min(h, max_h);
    // The client area's place, so that the frame starts inside the work area.
    const int fit_x = std::clamp(x, ax + left, ax + aw - right - fit_w);
    const int fit_y = std::clamp(y, ay + top, ay + ah - bottom - fit_h);
    if (fit_w != w || fit_h != h) {
        glfwSetWindowSize(window, fit_w, fit_h);
    }
    if (fit_x != x || fit_y != y) {
        glfwSetWindowPos(window, fit_x, fit_y);
    }
}

void DisplayScale::update(ImguiUi& ui) {
    const float scale = window_scale(window_);
    // The first call always rebuilds, as scale_ starts at 0 and window_scale never returns 0 or
    // less.
    if (scale == scale_) {
        return;
    }
    scale_ = scale;
    ImGuiIO& io = ImGui::GetIO();
    const FontSet fonts = load_fonts(io, files_, scale);
    // A fresh dark style, so sizes are scaled once from the defaults rather than compounded on the
    // previous scale.
    ImGuiStyle style;
    ImGui::StyleColorsDark(&style);
    style.ScaleAllSizes(scale);
    ImGui::GetStyle() = style;
    // The renderer makes its objects, the font texture among them, again at the next frame.
    ImGui_ImplOpenGL3_DestroyDeviceObjects();
    ui.set_fonts(fonts, scale);
}

}  // namespace pn::app
