#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "archive_helper/archive_helper.h"
#include "common/error.h"
#include "report.h"

namespace orvalesta::checker {

// A fresh folder below the temporary folder, removed with its contents when it goes.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  // Empty when the folder could not be made.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Lists a fetched file as a ZIP archive and reports its line; nothing (and the problem reported)
// when fetching or listing failed. `error_prefix` goes before a fetching error, as the program
// puts it before that download's errors.
std::optional<ArchiveListing> list_fetched(Report& report, const std::string& subject,
                                           const Result<>& fetched, std::string_view error_prefix,
                                           const std::filesystem::path& file);

// Whether the archive has one top folder, as the program expects: it drops that component, so
// two of them merge into the runtime folder. Reports it when not, with each file that entries of
// both land on and which entry a player's program keeps.
bool has_one_top_folder(Report& report, const std::string& subject, const ArchiveListing& listing);

// Unpacks the archive into `runtime` as a player's program does; false, reported, when it fails.
bool unpack_into(Report& report, const std::string& subject, const std::filesystem::path& archive,
                 const std::filesystem::path& runtime);

}  // namespace orvalesta::checker
