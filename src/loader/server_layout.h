#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace orvalesta {

// The update server's files below its base URL, as players' programs ask for them and as the
// operator's checker reads them. The operator's scripts spell the same paths in their own
// languages: scripts/make-update-tree, scripts/demo and bench/install-bench.
//
// Every path is a string literal, so `.data()` of each is also a C string.

// The systems the update server holds runtime archives for.
enum class RuntimePlatform { macos_x64, linux_x64, linux_aarch64 };

// One platform as the server serves it: its name in the archives' file names and in the checker's
// arguments, and where its JRE and JavaFX archives lie.
struct ServedPlatform {
  RuntimePlatform platform;
  std::string_view name;
  std::string_view jre_path;
  std::string_view javafx_path;
};

// An Apple-silicon Mac runs the x64 runtime under Rosetta 2, so both kinds of Mac ask for it.
inline constexpr std::array<ServedPlatform, 3> kServedPlatforms{{
    {RuntimePlatform::macos_x64, "macos-x64", "/updates/LauncherLoader/java17-macos-x64.zip",
     "/updates/LauncherLoader/javafx17-macos-x64.zip"},
    {RuntimePlatform::linux_x64, "linux-x64", "/updates/LauncherLoader/java17-linux-x64.zip",
     "/updates/LauncherLoader/javafx17-linux-x64.zip"},
    {RuntimePlatform::linux_aarch64, "linux-aarch64",
     "/updates/LauncherLoader/java17-linux-aarch64.zip",
     "/updates/LauncherLoader/javafx17-linux-aarch64.zip"},
}};

constexpr const ServedPlatform& served_platform(RuntimePlatform platform) {
  for (const ServedPlatform& served : kServedPlatforms)
    if (served.platform == platform) return served;
  std::unreachable();
}

// The platform of that name, or nullptr.
constexpr const ServedPlatform* served_platform_named(std::string_view name) {
  for (const ServedPlatform& served : kServedPlatforms)
    if (served.name == name) return &served;
  return nullptr;
}

static_assert(served_platform(RuntimePlatform::linux_aarch64).name == "linux-aarch64",
              "every platform has its row");

// The versions document and the launcher jar.
inline constexpr std::string_view kVersionsPath = "/updates/LauncherLoader/versions";
inline constexpr std::string_view kLauncherJarPath = "/updates/OrvalestaLauncher.jar";

// The signed update information beside the versions document, served by signing servers.
inline constexpr std::string_view kManifestPath = "/updates/LauncherLoader/manifest";
inline constexpr std::string_view kManifestSignaturePath =
    "/updates/LauncherLoader/manifest.minisig";

// Where a manifest and its signature are served.
struct SignedManifestPaths {
  std::string manifest;
  std::string signature;
};

// Each publish also serves its manifest under a name of its own, never changed once written, which
// the versions document names; the pair above is replaced in place for programs released before.
inline SignedManifestPaths named_manifest_paths(std::uint64_t serial) {
  std::string manifest = std::string(kManifestPath) + "-" + std::to_string(serial);
  std::string signature = manifest + ".minisig";
  return {std::move(manifest), std::move(signature)};
}

// What the status texts and download errors call the two runtime archives, on every platform.
inline constexpr std::string_view kJreDisplayName = "JRE 17 (x86_x64)";
inline constexpr std::string_view kJavafxDisplayName = "JFX 17 (x86_x64)";

}  // namespace orvalesta
