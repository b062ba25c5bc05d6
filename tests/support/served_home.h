#pragma once

#include <filesystem>

#include "loader/loader.h"
#include "loopback_server.h"
#include "qt_app.h"
#include "recording_window.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace orvalesta::test {

// A player's home folder in a temporary folder and an update server on 127.0.0.1, with the
// program's test build pointed at both: where every test of an update run starts.
struct ServedHome {
  TempDir dir;
  LoopbackServer server;
  std::filesystem::path home = dir / "home";
  std::filesystem::path project = home / "minecraft/Orvalesta";
  std::filesystem::path runtime = project / ".launcher-jre";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv url_env{"ORVALESTA_UPDATE_URL", server.url()};

  // One run of the update sequence in this process, as the worker runs it, its statuses delivered
  // (and kept in `statuses` when given).
  static Result<LaunchEnd> run_loader_once(const LoaderSettings& settings,
                                           QStringList* statuses = nullptr) {
    CoreApp app;
    RecordingWindow window;
    Result<LaunchEnd> outcome = run_loader(WindowHandle(&window), settings);
    app.run_posted_tasks();
    if (statuses != nullptr) *statuses = window.texts;
    return outcome;
  }
};

}  // namespace orvalesta::test
