#include "unpacking.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "common/file_io.h"

namespace orvalesta::checker {

namespace fs = std::filesystem;

namespace {

Result<ArchiveListing> list_file(const fs::path& file) {
  Result<UniqueFd> opened = open_for_reading(file);
  if (!opened) return std::unexpected(opened.error());
  return list_archive(std::move(*opened));
}

std::set<std::string> top_components(const ArchiveListing& listing) {
  std::set<std::string> tops;
  for (const ArchiveListingEntry& entry : listing)
    tops.insert(entry.name.substr(0, entry.name.find('/')));
  return tops;
}

// The entries that land on one file, by that file, in the order a player's program writes them.
std::map<std::string, std::vector<std::string>> entries_by_output(const ArchiveListing& listing) {
  std::map<std::string, std::vector<std::string>> entries;
  for (const ArchiveListingEntry& entry : listing) {
    if (const auto output = archive_output_path(entry.name))
      entries[output->string()].push_back(entry.name);
  }
  return entries;
}

// Two top folders merge: where both hold a file, the later entry overwrites the earlier.
void report_overwritten_files(Report& report, const std::string& subject,
                              const ArchiveListing& listing) {
  for (const auto& [output, names] : entries_by_output(listing)) {
    if (names.size() < 2) continue;
    std::string all;
    for (std::size_t at = 0; at < names.size(); ++at)
      all += (at == 0 ? "" : at + 1 == names.size() ? " and " : ", ") + names[at];
    const bool two = names.size() == 2;
    report.problem(subject, all + (two ? " both" : " all") + " unpack to " + output +
                                "; a player's program keeps the " + (two ? "later" : "last") +
                                ", " + names.back());
  }
}

}  // namespace

ScratchFolder::ScratchFolder() {
  std::string pattern = (fs::temp_directory_path() / "orvalesta-check-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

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
  report.line(subject + ": " + describe_archive_file(fs::file_size(file, ignored), *listing));
  return std::move(*listing);
}

bool has_one_top_folder(Report& report, const std::string& subject, const ArchiveListing& listing) {
  const std::set<std::string> tops = top_components(listing);
  if (tops.size() == 1) return true;
  std::string names;
  for (const std::string& top : tops) names += (names.empty() ? "" : ", ") + top;
  report.problem(subject, "holds " + std::to_string(tops.size()) + " top folders (" + names +
                              ") where the program expects one, whose contents it unpacks");
  report_overwritten_files(report, subject, listing);
  return false;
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

}  // namespace orvalesta::checker
