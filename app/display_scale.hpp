// The window follows its monitor's content scale (the display scale of Windows, Xft.dpi on
// X11): the sizes of the panels are points, and a point is that many pixels.
#pragma once

#include <GLFW/glfw3.h>

#include <utility>

#include "fonts.hpp"
#include "imgui_ui.hpp"

namespace pn::app {

// Pixels per point in the window: its content scale, over the framebuffer's own scaling on
// systems where window coordinates are already points.
float window_scale(GLFWwindow* window);

// Shrinks and moves the window, frame included, into the work area of the monitor it is on
// when it does not fit there (a 1366 x 768 screen, a large display scale); else leaves it.
void fit_to_work_area(GLFWwindow* window);

// Fonts and style at the window's scale, made again when the window reaches a monitor of
// another scale. Call before each frame, outside it.
class DisplayScale final {
  public:
    DisplayScale(GLFWwindow* window, FontFiles files) : window_(window), files_(std::move(files)) {}

    void update(ImguiUi& ui);

  private:
    GLFWwindow* window_;
    FontFiles files_;  // the atlas points into these bytes
    float scale_ = 0;  // none applied yet
};

}  // namespace pn::app
