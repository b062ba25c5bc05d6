// Checks an update server's files as a player's program reads them, with the program's own code:
//   orvalesta-check-update-tree URL|FOLDER [--platform macos-x64|linux-x64|linux-aarch64]...
// A FOLDER is read as a static server would serve it. Prints a line per platform and file and
// exits with 1 on any problem, 2 on wrong arguments.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive_helper/archive_helper.h"
#include "archive_helper/decoders.h"
#include "common/console.h"
#include "common/file_io.h"
#include "lang_manager/lang_manager.h"
#include "loader/layout.h"
#include "loader/loader.h"
#include "loader/runtime_archive.h"
#include "loader/server_layout.h"
#include "loader/server_url.h"
#include "utils/reason_phrase.h"
#include "utils/utils.h"

namespace orvalesta {
namespace {

namespace fs = std::filesystem;

// The jars of JavaFX that every JavaFX program loads.
constexpr std::array<std::string_view, 3> kJavafxJars{"javafx.base.jar", "javafx.graphics.jar",
                                                      "javafx.controls.jar"};

constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;

std::string file_name_of(std::string_view server_path) {
  return std::string(server_path.substr(server_path.rfind('/') + 1));
}

// Prints the findings and counts the problems among them.
class Report {
 public:
  void line(const std::string& text) { print_line(stdout, text); }
  void problem(const std::string& subject, const std::string& text) {
    ++problems_;
    print_line(stdout, subject + ": error: " + text);
  }
  int problems() const { return problems_; }

 private:
  int problems_ = 0;
};

// The server's files, over HTTP(S) with the program's own client, or from a folder as a static
// server would serve them (a missing file answers as 404 does).
class TreeSource {
 public:
  explicit TreeSource(std::string location) : location_(std::move(location)) {
    while (location_.size() > 1 && location_.back() == '/') location_.pop_back();
    is_url_ = location_.starts_with("http://") || location_.starts_with("https://");
  }

  bool is_url() const { return is_url_; }

  Result<ServerVersions> versions() const {
    if (is_url_) return fetch_server_versions(location_, HttpSettings{});
    const fs::path file = local_path(kVersionsPath);
    if (!orvalesta::is_regular_file(file)) return fail("Cant fetch version");
    std::string text = read_small_file(file);
    // A byte order mark selects its encoding and is dropped, as the client does with UTF-8's.
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    return parse_versions_document(text);
  }

  Result<> fetch(std::string_view server_path, std::string_view display_name,
                 const fs::path& target) const {
    Result<UniqueFd> file = create_for_writing(target);
    if (!file) return std::unexpected(file.error());
    if (is_url_)
      return download_file(location_ + std::string(server_path), file->get(), display_name,
                           WindowHandle{});
    const fs::path source = local_path(server_path);
    if (!orvalesta::is_regular_file(source)) return fail(not_found_text(display_name));
    std::error_code error;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
    if (error) return fail(source.string() + ": " + error.message());
    return {};
  }

  // Whether the server answers at all (whatever the status), or the folder exists.
  bool answers() const {
    if (is_url_) return fetch_text(location_ + std::string(kVersionsPath)).has_value();
    return fs::is_directory(location_);
  }

  // The text of a download that the server answered with 404.
  static std::string not_found_text(std::string_view display_name) {
    return "Cant download " + std::string(display_name) + ": web response 404 " +
           std::string(reason_phrase(404));
  }

 private:
  fs::path local_path(std::string_view server_path) const {
    return fs::path(location_) / fs::path(server_path).relative_path();
  }

  static std::string read_small_file(const fs::path& path) {
    std::string text;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
      std::array<char, 4096> buffer;
      std::size_t count;
      while ((count = std::fread(buffer.data(), 1, buffer.size(), file)) > 0)
        text.append(buffer.data(), count);
      std::fclose(file);
    }
    return text;
  }

  std::string location_;
  bool is_url_ = false;
};

// A fresh folder below the temporary folder, removed with its contents at the end.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "orvalesta-check-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string seconds_at(std::uintmax_t bytes, double megabits_per_second) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f s",
                double(bytes) * 8.0 / (megabits_per_second * 1e6));
  return text.data();
}

bool is_folder_entry(const ArchiveListingEntry& entry) {
  return entry.name.ends_with('/') || entry.name.ends_with('\\');
}

// The methods of the files, "zstd" or "deflate (12), stored (3)"; folders are always stored.
std::string describe_methods(const ArchiveListing& listing) {
  std::map<std::uint16_t, std::size_t> files_by_method;
  for (const ArchiveListingEntry& entry : listing)
    if (!is_folder_entry(entry)) ++files_by_method[entry.method];
  std::string text;
  for (const auto& [method, count] : files_by_method) {
    if (!text.empty()) text += ", ";
    text += std::string(zip_method_name(method));
    if (files_by_method.size() > 1) text += " (" + std::to_string(count) + ")";
  }
  return text.empty() ? "no files" : text;
}

std::uint64_t unpacked_bytes(const ArchiveListing& listing) {
  std::uint64_t total = 0;
  for (const ArchiveListingEntry& entry : listing) total += entry.size;
  return total;
}

// "48318228 bytes (46.08 MiB), zstd, 512 entries, 193937408 bytes unpacked, a player waits
// 15.5 s at 25 Mbit/s, 3.9 s at 100 Mbit/s"
std::string describe_file(std::uintmax_t bytes, const ArchiveListing& listing) {
  return std::to_string(bytes) + " bytes (" + format_megabytes(double(bytes)) + " MiB), " +
         describe_methods(listing) + ", " + std::to_string(listing.size()) +
         (listing.size() == 1 ? " entry, " : " entries, ") +
         std::to_string(unpacked_bytes(listing)) + " bytes unpacked, a player waits " +
         seconds_at(bytes, 25) + " at 25 Mbit/s, " + seconds_at(bytes, 100) + " at 100 Mbit/s";
}

// Folders (or files) at the top of the archive: the program drops that component, so an archive
// with two of them merges both into the runtime folder.
std::set<std::string> top_components(const ArchiveListing& listing) {
  std::set<std::string> tops;
  for (const ArchiveListingEntry& entry : listing)
    tops.insert(entry.name.substr(0, entry.name.find('/')));
  return tops;
}

Result<ArchiveListing> list_file(const fs::path& file) {
  Result<UniqueFd> opened = open_for_reading(file);
  if (!opened) return std::unexpected(opened.error());
  return list_archive(std::move(*opened));
}

// Lists a fetched file as a ZIP archive and prints its line; nothing when fetching or listing
// failed.
std::optional<ArchiveListing> list_fetched(Report& report, const std::string& subject,
                                           const Result<>& fetched, std::string_view error_prefix,
                                           const fs::path& file) {
  if (!fetched) {
    report.problem(subject, std::string(error_prefix) + fetched.error().text);
    return std::nullopt;
  }
  Result<ArchiveListing> listing = list_file(file);
  if (!listing) {
    report.problem(subject, "not a ZIP archive the program reads: " + listing.error().text);
    return std::nullopt;
  }
  std::error_code ignored;
  report.line(subject + ": " + describe_file(fs::file_size(file, ignored), *listing));
  return std::move(*listing);
}

bool is_not_found(const Result<>& fetched, std::string_view display_name) {
  return !fetched && fetched.error().text == TreeSource::not_found_text(display_name);
}

bool unpack_into(Report& report, const std::string& subject, const fs::path& archive,
                 const fs::path& runtime) {
  Result<UniqueFd> opened = open_for_reading(archive);
  if (!opened) {
    report.problem(subject, opened.error().text);
    return false;
  }
  if (Result<> extracted = extract_archive(std::move(*opened), runtime); !extracted) {
    report.problem(subject, "a player's program fails to unpack it: " + extracted.error().text);
    return false;
  }
  return true;
}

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

void check_runtime(Report& report, const std::string& platform_name, RuntimePlatform platform,
                   const fs::path& runtime) {
  // The program makes every file executable before it starts java.
  if (Result<> executable = make_executable_recursive(runtime); !executable) {
    report.problem(platform_name, executable.error().text);
    return;
  }
  const fs::path java = java_executable_path(runtime);
  if (!orvalesta::is_regular_file(java) || ::access(java.c_str(), X_OK) != 0) {
    report.problem(platform_name,
                   "no bin/java after unpacking: the archive's top folder must "
                   "hold bin/java (" +
                       std::string(kJreDisplayName) + ")");
    return;
  }
  if (auto mismatch = executable_mismatch(java, platform)) {
    report.problem(platform_name, *mismatch);
    return;
  }
  std::string missing;
  for (std::string_view jar : kJavafxJars)
    if (!orvalesta::is_regular_file(runtime / "lib" / jar))
      missing += (missing.empty() ? "" : ", ") + std::string(jar);
  if (!missing.empty()) {
    report.problem(platform_name, "lib/ holds no " + missing + " after unpacking both archives");
    return;
  }
  report.line(platform_name + ": bin/java and JavaFX's jars in lib/ after unpacking");
}

// Checks one platform's two archives; false when the tree serves neither of them.
bool check_platform(const TreeSource& source, Report& report, const ServedPlatform& platform,
                    bool asked_for, const fs::path& scratch) {
  const RuntimeArchivePaths paths = RuntimeArchivePaths{platform.jre_path, platform.javafx_path};
  const std::string name(platform.name);
  const fs::path folder = scratch / name;
  const fs::path runtime = folder / "runtime";
  create_folders(folder);
  const fs::path jre_file = folder / "java.zip";
  const fs::path javafx_file = folder / "openjfx.zip";

  const Result<> jre_fetched = source.fetch(paths.jre, kJreDisplayName, jre_file);
  const Result<> javafx_fetched = source.fetch(paths.javafx, kJavafxDisplayName, javafx_file);
  // Unless asked for, a platform counts as served when either of its archives is there.
  if (!asked_for && is_not_found(jre_fetched, kJreDisplayName) &&
      is_not_found(javafx_fetched, kJavafxDisplayName))
    return false;
  const std::string jre_subject = name + " " + file_name_of(paths.jre);
  const std::string javafx_subject = name + " " + file_name_of(paths.javafx);
  const auto jre = list_fetched(report, jre_subject, jre_fetched, "", jre_file);
  const auto javafx = list_fetched(report, javafx_subject, javafx_fetched, "", javafx_file);
  bool unpacked = jre && javafx;
  for (const auto& [listing, subject] :
       {std::pair{&jre, &jre_subject}, {&javafx, &javafx_subject}}) {
    if (!*listing) continue;
    if (const auto tops = top_components(**listing); tops.size() != 1) {
      std::string names;
      for (const std::string& top : tops) names += (names.empty() ? "" : ", ") + top;
      report.problem(*subject, "holds " + std::to_string(tops.size()) + " top folders (" + names +
                                   ") where the program expects one, whose contents it unpacks");
      unpacked = false;
    }
  }
  if (!unpacked) return true;
  if (unpack_into(report, jre_subject, jre_file, runtime) &&
      unpack_into(report, javafx_subject, javafx_file, runtime))
    check_runtime(report, name, platform.platform, runtime);
  return true;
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

// What an English-speaking player's program calls the jar. (translate() would print which
// language it chose.)
std::string launcher_display_name() {
  for (const LangFile& file : builtin_lang_files()) {
    if (file.name != "en_us.lang") continue;
    const TranslationTable table = parse_translation_file(file.contents);
    if (const auto found = table.find("launcher"); found != table.end()) return found->second;
  }
  return "launcher";
}

void check_launcher_jar(const TreeSource& source, Report& report, const fs::path& scratch) {
  const std::string subject = file_name_of(kLauncherJarPath);
  const fs::path jar = scratch / "Launcher.jar";
  const Result<> fetched = source.fetch(kLauncherJarPath, launcher_display_name(), jar);
  if (!list_fetched(report, subject, fetched, kLauncherDownloadErrorPrefix, jar)) return;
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

std::optional<const ServedPlatform*> platform_named(std::string_view name) {
  for (const ServedPlatform& platform : kServedPlatforms)
    if (platform.name == name) return &platform;
  return std::nullopt;
}

int usage() {
  print_line(stderr,
             "usage: orvalesta-check-update-tree URL|FOLDER "
             "[--platform macos-x64|linux-x64|linux-aarch64]...");
  return 2;
}

int run(int argc, char** argv) {
  std::optional<std::string> location;
  std::vector<const ServedPlatform*> asked;
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    if (argument == "--platform" && index + 1 < argc) {
      const auto platform = platform_named(argv[++index]);
      if (!platform) return usage();
      asked.push_back(*platform);
    } else if (!argument.starts_with("-") && !location) {
      location = std::string(argument);
    } else {
      return usage();
    }
  }
  if (!location) return usage();

  const TreeSource source(*location);
  Report report;
  // Players' programs take only https, and plain http for this machine itself.
  if (source.is_url()) {
    if (Result<std::string> url = checked_server_url(*location); !url) {
      report.problem("address", url.error().text);
      return 1;
    }
  }
  const ScratchFolder scratch;
  if (scratch.path().empty()) {
    print_line(stderr, "orvalesta-check-update-tree: cannot make a temporary folder");
    return 1;
  }
  if (Result<ServerVersions> versions = source.versions(); versions)
    report.line("versions: runtime " + std::to_string(versions->runtime) + ", launcher " +
                std::to_string(versions->launcher));
  else
    report.problem("versions", versions.error().text);
  if (report.problems() > 0 && !source.answers()) {
    report.line("no server answers at " + *location);
    return 1;
  }

  int served = 0;
  for (const ServedPlatform& platform : kServedPlatforms) {
    const bool asked_for = std::ranges::find(asked, &platform) != asked.end();
    if (!asked.empty() && !asked_for) continue;
    if (check_platform(source, report, platform, asked_for, scratch.path()))
      ++served;
    else
      report.line(std::string(platform.name) + ": not served");
  }
  if (served == 0) report.problem("runtime", "no platform's archives are served");
  check_launcher_jar(source, report, scratch.path());

  if (report.problems() > 0) {
    report.line(std::to_string(report.problems()) +
                (report.problems() == 1 ? " problem" : " problems") +
                ": players would see the errors above");
    return 1;
  }
  report.line("no problems");
  return 0;
}

}  // namespace
}  // namespace orvalesta

int main(int argc, char** argv) {
  return orvalesta::run(argc, argv);
}
