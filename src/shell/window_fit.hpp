#pragma once
// Where the window fits: its first size and its minimum size on a monitor.
// The page is laid out for a fixed inner size; a small screen, or a laptop
// screen at 125 % or 150 % scaling, has less room than that, and a window
// taller than the work area hides its own bottom row (the PLAY button) under
// the taskbar. Sizes are the window's outer size in the monitor's pixels.

#include <algorithm>

namespace shell {

struct PixelSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

struct WindowFit {
  PixelSize size;     // the first size
  PixelSize minimum;  // the smallest size the user can drag it to
  friend bool operator==(const WindowFit&, const WindowFit&) = default;
};

// `wanted` and `minimum` where they fit in `work_area`, else as much of them
// as fits, axis by axis. A work area that is not known (zero or negative)
// leaves both as they are.
constexpr WindowFit fit_window(PixelSize wanted, PixelSize minimum, PixelSize work_area) {
  const auto clamp = [](int value, int room) { return room > 0 ? std::min(value, room) : value; };
  const PixelSize size{clamp(wanted.width, work_area.width), clamp(wanted.height, work_area.height)};
  return WindowFit{size, {std::min(minimum.width, size.width), std::min(minimum.height, size.height)}};
}

}  // namespace shell
