#include "inspection.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "archive_helper/archive_helper.h"
#include "common/file_io.h"
#include "loader/layout.h"
#include "loader/runtime_archive.h"

namespace orvalesta::checker {

namespace fs = std::filesystem;

namespace {

// The jars of JavaFX that every JavaFX program loads.
constexpr std::array<std::string_view, 3> kJavafxJars{"javafx.base.jar", "javafx.graphics.jar",
                                                      "javafx.controls.jar"};

constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;

// The first bytes of bin/java say which system and processor it is built for; a script runs
// anywhere.
std::optional<std::string> executable_mismatch(const fs::path& java, RuntimePlatform platform) {
  std::array<unsigned char, 20> head{};
  std::FILE* file = std::fopen(java.c_str(), "rb");
  if (file == nullptr) return "bin/java cannot be read";
  const std::size_t count = std::fread(head.data(), 1, head.size(), file);
  std::fclose(file);
  if (count >= 2 && head[0] == '#' && head[1] == '!') return std::nullopt;
  const auto starts_with = [&](std::array<unsigned char, 4> magic) {
    return count >= 8 && std::equal(magic.begin(), magic.end(), head.begin());
  };
  const bool elf = count >= 20 && starts_with({0x7F, 'E', 'L', 'F'});
  if (platform == RuntimePlatform::macos_x64) {
    // A universal program holds several; a thin one says its processor after the magic.
    if (starts_with({0xCA, 0xFE, 0xBA, 0xBE})) return std::nullopt;
    if (!starts_with({0xCF, 0xFA, 0xED, 0xFE})) return "bin/java is no macOS program";
    const std::uint32_t cpu =
        head[4] | (head[5] << 8) | (head[6] << 16) | (std::uint32_t(head[7]) << 24);
    if (cpu != 0x01000007) return "bin/java is built for another processor";  // x86-64
    return std::nullopt;
  }
  if (!elf) return "bin/java is no Linux program";
  const unsigned machine = head[18] | (unsigned(head[19]) << 8);
  const unsigned wanted = platform == RuntimePlatform::linux_x64 ? 62 : 183;  // x86-64, AArch64
  if (machine != wanted) return "bin/java is built for another processor";
  return std::nullopt;
}

// "Main-Class: x" among the manifest's lines (attribute names are not case-sensitive).
std::optional<std::string> main_class_of(std::string_view manifest) {
  constexpr std::string_view kAttribute = "main-class:";
  while (!manifest.empty()) {
    const std::size_t end = manifest.find('\n');
    std::string_view line = manifest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kAttribute.size()) {
      std::string name(line.substr(0, kAttribute.size()));
      for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = line.substr(kAttribute.size());
      while (value.starts_with(' ')) value.remove_prefix(1);
      if (name == kAttribute && !value.empty()) return std::string(value);
    }
    if (end == std::string_view::npos) break;
    manifest.remove_prefix(end + 1);
  }
  return std::nullopt;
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
  if (auto mismatch = executable_mismatch(java, platform.platform)) {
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
  report.line(name + ": bin/java and JavaFX's jars in lib/ after unpacking");
}

void check_launcher_jar(Report& report, const std::string& subject, const fs::path& jar) {
  Result<UniqueFd> opened = open_for_reading(jar);
  if (!opened) return report.problem(subject, opened.error().text);
  Result<std::string> manifest =
      read_archive_entry(std::move(*opened), "META-INF/MANIFEST.MF", kMaxManifestBytes);
  if (!manifest) return report.problem(subject, "java cannot start it: " + manifest.error().text);
  const auto main_class = main_class_of(*manifest);
  if (!main_class)
    return report.problem(subject,
                          "java cannot start it: META-INF/MANIFEST.MF names no Main-Class");
  report.line(subject + ": Main-Class " + *main_class);
}

}  // namespace orvalesta::checker
