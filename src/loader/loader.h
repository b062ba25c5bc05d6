#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "loader/launch.h"
#include "loader/server_layout.h"
#include "loader/versions.h"
#include "main/bridge.h"
#include "utils/utils.h"

namespace orvalesta {

// The waits of one run; the program runs with these defaults, tests with shorter ones.
struct LoaderSettings {
  HttpSettings http{};
  LaunchSettings launch{};
};

// The worker's whole job: brings the runtime and the launcher jar up to date with the update
// server, then starts the launcher and watches it until it ends. Blocks for all of that. An error
// is the worker's to report; anything else says how the launch ended (start_launcher).
Result<LaunchEnd> run_loader(const WindowHandle& handle, const LoaderSettings& settings = {});

// The versions document is two short lines; a body without end must not fill the memory.
inline constexpr std::size_t kVersionsSizeLimit = 4 * 1024;

// The launcher jar's download errors begin with this.
inline constexpr std::string_view kLauncherDownloadErrorPrefix =
    "Error while downloading launcher: ";

// Fetches and parses the versions document of the server at `server_url` (its base URL). Blocks.
Result<ServerVersions> fetch_server_versions(const std::string& server_url, HttpClient& client);

}  // namespace orvalesta
