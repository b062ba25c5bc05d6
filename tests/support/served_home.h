#pragma once

#include <filesystem>

#include "loopback_server.h"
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
};

}  // namespace orvalesta::test
