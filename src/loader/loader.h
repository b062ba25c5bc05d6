#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "loader/launch.h"
#include "main/bridge.h"
#include "utils/utils.h"

namespace orvalesta {

// The worker's whole job: brings the runtime and the launcher jar up to date with the update
// server, then starts the launcher and watches it until it ends. Blocks for all of that; on
// success the window has been asked to hide.
Result<> run_loader(const WindowHandle& handle);

// The waits of one run; the program runs with these defaults, tests with shorter ones.
struct LoaderSettings {
  HttpSettings http{};
  LaunchSettings launch{};
};

Result<> run_loader(const WindowHandle& handle, const LoaderSettings& settings);

// The two numbers the update server announces.
struct ServerVersions {
  std::int64_t runtime = 0;
  std::int64_t launcher = 0;
};

// Where the update server keeps the versions document and the launcher jar, below its base URL.
inline constexpr std::string_view kVersionsPath = "/updates/LauncherLoader/versions";
inline constexpr std::string_view kLauncherJarPath = "/updates/OrvalestaLauncher.jar";

// What the status texts and download errors call the two runtime archives, on every platform.
inline constexpr std::string_view kJreDisplayName = "JRE 17 (x86_x64)";
inline constexpr std::string_view kJavafxDisplayName = "JFX 17 (x86_x64)";

// The launcher jar's download errors begin with this.
inline constexpr std::string_view kLauncherDownloadErrorPrefix =
    "Error while downloading launcher: ";

// Fetches and parses the versions document of the server at `server_url` (its base URL). Blocks.
Result<ServerVersions> fetch_server_versions(const std::string& server_url,
                                             const HttpSettings& settings);

// A version line: Unicode white space trimmed at both ends, then an optional sign and decimal
// digits within the signed 64-bit range.
Result<std::int64_t> parse_version_number(std::string_view line);

// Line 1 is the runtime version, line 2 the launcher version; further lines are ignored.
Result<ServerVersions> parse_versions_document(std::string_view document);

// The systems the update server holds runtime archives for.
enum class RuntimePlatform { macos_x64, linux_x64, linux_aarch64 };

// Where a platform's JRE and JavaFX archives lie below the update server's base URL.
struct RuntimeArchivePaths {
  std::string_view jre;
  std::string_view javafx;
};

RuntimeArchivePaths runtime_archive_paths(RuntimePlatform platform);

// The platform this program was built for, chosen when the build was configured.
RuntimePlatform built_runtime_platform();

}  // namespace orvalesta
