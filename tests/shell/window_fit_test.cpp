// The window's first and minimum size against the monitor's work area: the
// page's own size wherever it fits, never larger than the work area.

#include "shell/window_fit.hpp"

#include <gtest/gtest.h>

namespace {

using shell::fit_window;
using shell::PixelSize;
using shell::WindowFit;

// The launcher's inner sizes (1320 x 900, at least 900 x 740) scaled to a
// monitor's pixels, with a frame of 16 x 39 pixels at 100 % scaling.
PixelSize outer(int width, int height, int percent) {
  return {width * percent / 100 + 16 * percent / 100, height * percent / 100 + 39 * percent / 100};
}

TEST(WindowFit, KeepsThePageSizeWhereItFitsAndClampsToTheWorkArea) {
  struct Case {
    const char* screen;
    int percent;
    PixelSize work_area;  // the screen less the taskbar
    WindowFit expected;
  };
  const Case cases[] = {
      {"1920x1080 at 100 %", 100, {1920, 1040}, {{1336, 939}, {916, 779}}},
      {"2560x1440 at 100 %", 100, {2560, 1400}, {{1336, 939}, {916, 779}}},
      {"1366x768 at 100 %", 100, {1366, 728}, {{1336, 728}, {916, 728}}},
      {"1920x1080 at 125 %", 125, {1920, 1030}, {{1670, 1030}, {1145, 973}}},
      {"1920x1080 at 150 %", 150, {1920, 1020}, {{1920, 1020}, {1374, 1020}}},
      {"1280x720 at 100 %", 100, {1280, 680}, {{1280, 680}, {916, 680}}},
      {"work area unknown", 100, {0, 0}, {{1336, 939}, {916, 779}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_window(outer(1320, 900, c.percent), outer(900, 740, c.percent), c.work_area), c.expected)
        << c.screen;
  }
}

}  // namespace
