#include "unpacked_checks.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "archive_helper/archive_helper.h"
#include "common/file_io.h"
#include "jar_manifest.h"
#include "loader/layout.h"
#include "native_code.h"

namespace orvalesta::checker {

namespace fs = std::filesystem;

namespace {

// The jars of JavaFX that every JavaFX program loads.
constexpr std::array<std::string_view, 3> kJavafxJars{"javafx.base.jar", "javafx.graphics.jar",
                                                      "javafx.controls.jar"};

constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;

// A file of machine code that java loads: the names Linux and macOS give shared libraries.
bool is_native_library(const fs::path& file) {
  const std::string name = file.filename().string();
  return name.ends_with(".so") || name.find(".so.") != std::string::npos ||
         name.ends_with(".dylib");
}

// Why the file at `name` below the runtime cannot run on the platform; nothing when it can.
std::optional<std::string> mismatch_of(const fs::path& runtime, const std::string& name,
                                       RuntimePlatform platform, std::string_view kind) {
  const auto head = read_head(runtime / name);
  if (!head) return name + " cannot be read";
  if (auto mismatch = platform_mismatch(read_native_code(*head), platform, kind))
    return name + " " + *mismatch;
  return std::nullopt;
}

struct LibraryCheck {
  std::size_t count = 0;
  std::vector<std::string> mismatches;
};

// Every library in lib/ (the JDK's and JavaFX's, unpacked together), and why those that cannot
// run on the platform cannot.
LibraryCheck check_native_libraries(const fs::path& runtime, RuntimePlatform platform) {
  LibraryCheck check;
  std::error_code error;
  for (fs::recursive_directory_iterator it(runtime / "lib", error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_symlink(error) || !it->is_regular_file(error) || !is_native_library(it->path()))
      continue;
    ++check.count;
    const std::string name = it->path().lexically_relative(runtime).generic_string();
    if (auto mismatch = mismatch_of(runtime, name, platform, "library"))
      check.mismatches.push_back(std::move(*mismatch));
  }
  if (error) check.mismatches.push_back("lib/ cannot be read: " + error.message());
  return check;
}

}  // namespace

void check_runtime(Report& report, const ServedPlatform& platform, const fs::path& runtime) {
  const std::string name(platform.name);
  // The program makes every file executable before it starts java.
  if (Result<> executable = make_executable_recursive(runtime); !executable) {
    report.problem(name, executable.error().text);
    return;
  }
  const fs::path java = java_executable_path(runtime);
  if (!orvalesta::is_regular_file(java) || ::access(java.c_str(), X_OK) != 0) {
    report.problem(name,
                   "no bin/java after unpacking: the archive's top folder must hold bin/java (" +
                       std::string(kJreDisplayName) + ")");
    return;
  }
  if (auto mismatch = mismatch_of(runtime, "bin/java", platform.platform, "program")) {
    report.problem(name, *mismatch);
    return;
  }
  std::string missing;
  for (std::string_view jar : kJavafxJars)
    if (!orvalesta::is_regular_file(runtime / "lib" / jar))
      missing += (missing.empty() ? "" : ", ") + std::string(jar);
  if (!missing.empty()) {
    report.problem(name, "lib/ holds no " + missing + " after unpacking both archives");
    return;
  }
  const LibraryCheck libraries = check_native_libraries(runtime, platform.platform);
  for (const std::string& mismatch : libraries.mismatches) report.problem(name, mismatch);
  if (libraries.mismatches.empty())
    report.line(name + ": bin/java and JavaFX's jars in lib/ after unpacking, " +
                std::to_string(libraries.count) +
                (libraries.count == 1 ? " native library" : " native libraries") + " built for " +
                name);
}

void check_launcher_jar(Report& report, const std::string& subject, const fs::path& jar,
                        const ArchiveListing& listing) {
  Result<UniqueFd> opened = open_for_reading(jar);
  if (!opened) return report.problem(subject, opened.error().text);
  Result<std::string> manifest =
      read_archive_entry(std::move(*opened), "META-INF/MANIFEST.MF", kMaxManifestBytes);
  if (!manifest) return report.problem(subject, "java cannot start it: " + manifest.error().text);
  const std::optional<std::string> main_class = main_attribute(*manifest, "Main-Class");
  if (!main_class || main_class->empty())
    return report.problem(subject,
                          "java cannot start it: META-INF/MANIFEST.MF names no Main-Class");
  const std::string entry = class_entry_name(*main_class);
  if (std::ranges::none_of(listing, [&](const ArchiveListingEntry& e) { return e.name == entry; }))
    return report.problem(subject, "java cannot start it: its Main-Class " + *main_class +
                                       " is not in the jar (no " + entry + ")");
  report.line(subject + ": Main-Class " + *main_class);
}

}  // namespace orvalesta::checker
