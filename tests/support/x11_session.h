#pragma once

#include <memory>
#include <optional>
#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace orvalesta::test {

// A private X server (Xvfb) on a free display number with a window manager (openbox) running on
// it, both ready for use; both end with this object. Throws std::runtime_error when either cannot
// be started.
class X11Session {
 public:
  X11Session();
  ~X11Session();
  X11Session(const X11Session&) = delete;
  X11Session& operator=(const X11Session&) = delete;

  // ":N", the value of DISPLAY for programs that should use this server.
  const std::string& display() const { return display_; }
  // The environment for such programs: DISPLAY set, any other windowing system hidden.
  EnvironmentChanges environment() const;

  // The first command that the session or the tests on it need (Xvfb, openbox, xprop, wmctrl,
  // xdotool) and that cannot be found; nothing when all of them can.
  static std::optional<std::string> missing_command();

 private:
  TempDir home_;
  std::string display_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<ChildProcess> window_manager_;
};

}  // namespace orvalesta::test
