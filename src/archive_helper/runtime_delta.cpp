#include "archive_helper/runtime_delta.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "archive_helper/archive_helper.h"
#include "archive_helper/decoders.h"
#include "archive_helper/mapped_file.h"
#include "archive_helper/zip_reading.h"

namespace orvalesta {

namespace {

Error delta_invalid(std::string_view detail) {
  return Error{"invalid delta: " + std::string(detail), ErrorKind::kPatchInvalid};
}

Error with_kind(const Error& error, ErrorKind kind) {
  return Error{error.text, kind};
}

Error about(const std::filesystem::path& relative, const Error& error) {
  return prefixed(relative.string() + ": ", error);
}

enum class DeltaEntryKind { kChanged, kAdded, kRemoved };

struct DeltaEntry {
  DeltaEntryKind kind;
  std::filesystem::path relative;
  zip_uint64_t index;
};

std::optional<DeltaEntryKind> entry_kind(std::string_view name) {
  const std::string_view first = name.substr(0, name.find('/'));
  if (first == "changed") return DeltaEntryKind::kChanged;
  if (first == "added") return DeltaEntryKind::kAdded;
  if (first == "removed") return DeltaEntryKind::kRemoved;
  return std::nullopt;
}

Result<DeltaEntry> read_entry_record(zip_t* archive, zip_uint64_t index) {
  const auto stat = entry_stat(archive, index);
  if (!stat) return std::unexpected(with_kind(stat.error(), ErrorKind::kPatchInvalid));
  const std::string name = stat->name;
  const auto kind = entry_kind(name);
  const auto relative = archive_output_path(name);
  if (!kind || !relative) return std::unexpected(delta_invalid("an entry named " + name));
  if (stat->comp_method != kZipStored || stat->encryption_method != ZIP_EM_NONE)
    return std::unexpected(delta_invalid(name + " is not stored as it is"));
  if (*kind == DeltaEntryKind::kRemoved && stat->size != 0)
    return std::unexpected(delta_invalid(name + " is not empty"));
  return DeltaEntry{*kind, *relative, index};
}

// Every entry, each path in one of them at most.
Result<std::vector<DeltaEntry>> read_entry_records(zip_t* archive) {
  if (Result<> unique = refuse_repeated_names(archive); !unique)
    return std::unexpected(with_kind(unique.error(), ErrorKind::kPatchInvalid));
  std::vector<DeltaEntry> entries;
  std::set<std::filesystem::path> paths;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    auto entry = read_entry_record(archive, zip_uint64_t(index));
    if (!entry) return std::unexpected(entry.error());
    if (!paths.insert(entry->relative.lexically_normal()).second)
      return std::unexpected(delta_invalid("two entries for " + entry->relative.string()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

Result<std::vector<DeltaEntry>> open_delta(UniqueFd delta, ZipArchive& zip) {
  auto opened = open_zip(std::move(delta));
  if (!opened) return std::unexpected(with_kind(opened.error(), ErrorKind::kPatchInvalid));
  zip = std::move(*opened);
  return read_entry_records(zip.get());
}

// The regular files below the folder, relative to it and normalised.
Result<std::set<std::filesystem::path>> files_below(const std::filesystem::path& folder) {
  std::set<std::filesystem::path> files;
  std::error_code error;
  std::filesystem::recursive_directory_iterator walk(folder, error);
  for (; !error && walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
    if (walk->symlink_status(error).type() == std::filesystem::file_type::regular)
      files.insert(walk->path().lexically_relative(folder).lexically_normal());
  }
  if (error) return std::unexpected(Error{error.message(), ErrorKind::kBaseUnreadable});
  return files;
}

// The new runtime's folder, with its files created once each and its folders synced at the end.
class StagingFolder {
 public:
  explicit StagingFolder(std::filesystem::path root) : root_(std::move(root)) {}

  Result<UniqueFd> create(const std::filesystem::path& relative) {
    if (Result<> made = make_parent(relative); !made) return std::unexpected(made.error());
    auto created = open_file(root_ / relative, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW);
    if (!created) return std::unexpected(with_kind(created.error(), ErrorKind::kWriteFailed));
    written_.push_back(relative);
    return created;
  }

  // Links the file into the folder; false where the file system cannot link it there.
  Result<bool> link(const std::filesystem::path& from, const std::filesystem::path& relative) {
    if (Result<> made = make_parent(relative); !made) return std::unexpected(made.error());
    if (::link(from.c_str(), (root_ / relative).c_str()) != 0) {
      if (errno == EXDEV || errno == EPERM || errno == EMLINK || errno == ENOTSUP) return false;
      return std::unexpected(Error{os_error_text(errno), ErrorKind::kWriteFailed});
    }
    written_.push_back(relative);
    return true;
  }

  Result<> sync_folders() const {
    for (const std::filesystem::path& folder : folders_) {
      if (Result<> synced = sync_folder(root_ / folder); !synced)
        return std::unexpected(with_kind(synced.error(), ErrorKind::kWriteFailed));
    }
    return {};
  }

  std::vector<std::filesystem::path> take_written() { return std::move(written_); }

 private:
  Result<> make_parent(const std::filesystem::path& relative) {
    const std::filesystem::path parent = relative.parent_path();
    if (Result<> made = create_folders(root_ / parent); !made)
      return std::unexpected(with_kind(made.error(), ErrorKind::kWriteFailed));
    // A folder's new entry lasts only once the folder holding it is synced too.
    for (std::filesystem::path folder = parent; folders_.insert(folder).second && !folder.empty();)
      folder = folder.parent_path();
    return {};
  }

  std::filesystem::path root_;
  std::set<std::filesystem::path> folders_;
  std::vector<std::filesystem::path> written_;
};

Result<std::uint64_t> listed_size(const RuntimeListing& listing,
                                  const std::filesystem::path& relative) {
  const std::optional<std::uint64_t> size = listing.size_of(relative);
  if (!size) return std::unexpected(delta_invalid(relative.string() + " is not listed"));
  return *size;
}

Result<UniqueFd> open_base(const std::filesystem::path& path) {
  auto opened = open_file(path, O_RDONLY | O_NOFOLLOW);
  if (!opened) return std::unexpected(with_kind(opened.error(), ErrorKind::kBaseUnreadable));
  return opened;
}

struct DeltaRun {
  zip_t* zip;
  const std::filesystem::path& old_runtime;
  StagingFolder& staging;
  const RuntimeListing& listing;
  const PatchLimits& limits;
};

// A changed file patched against its old self, or an added one decoded.
Result<> write_from_entry(const DeltaRun& run, const DeltaEntry& entry) {
  const auto size = listed_size(run.listing, entry.relative);
  if (!size) return std::unexpected(size.error());
  UniqueFd base;
  if (entry.kind == DeltaEntryKind::kChanged) {
    auto opened = open_base(run.old_runtime / entry.relative);
    if (!opened) return std::unexpected(opened.error());
    base = std::move(*opened);
  }
  ZipEntry patch(zip_fopen_index(run.zip, entry.index, 0));
  if (!patch) return std::unexpected(delta_invalid(zip_strerror(run.zip)));
  auto output = run.staging.create(entry.relative);
  if (!output) return std::unexpected(output.error());
  return apply_zstd_patch(base ? base.get() : -1, entry_reader(patch.get()), output->get(), *size,
                          run.limits, [&](std::span<const std::uint8_t> contents) {
                            return run.listing.check(entry.relative, contents);
                          });
}

// Copies the mapped contents into a new file of the staging folder and syncs it.
Result<> copy_into(StagingFolder& staging, const std::filesystem::path& relative,
                   std::span<const std::uint8_t> contents) {
  auto output = staging.create(relative);
  if (!output) return std::unexpected(output.error());
  Result<> written = write_all(output->get(), contents.data(), contents.size());
  if (written) written = sync_file(output->get());
  if (!written) return std::unexpected(with_kind(written.error(), ErrorKind::kWriteFailed));
  return {};
}

// An unchanged file, checked against the listing before it is linked (or copied) in.
Result<> carry_over(const DeltaRun& run, const std::filesystem::path& relative) {
  const std::filesystem::path from = run.old_runtime / relative;
  auto base = open_base(from);
  if (!base) return std::unexpected(base.error());
  struct stat status;
  if (::fstat(base->get(), &status) != 0)
    return std::unexpected(Error{os_error_text(errno), ErrorKind::kBaseUnreadable});
  const auto size = listed_size(run.listing, relative);
  if (!size) return std::unexpected(size.error());
  if (std::uint64_t(status.st_size) != *size)
    return std::unexpected(delta_invalid(relative.string() + " is not the size listed"));
  const auto mapped = MappedFile::map(base->get(), std::size_t(*size), PROT_READ);
  if (!mapped) return std::unexpected(with_kind(mapped.error(), ErrorKind::kBaseUnreadable));
  if (Result<> checked = run.listing.check(relative, mapped->bytes()); !checked) return checked;
  const Result<bool> linked = run.staging.link(from, relative);
  if (!linked) return std::unexpected(linked.error());
  if (*linked) return {};
  return copy_into(run.staging, relative, mapped->bytes());
}

// The old runtime's files that the delta leaves as they are, once it is known to fit them.
Result<std::vector<std::filesystem::path>> unchanged_files(
    const std::vector<DeltaEntry>& entries, std::set<std::filesystem::path> old_files,
    const RuntimeListing& listing) {
  for (const DeltaEntry& entry : entries) {
    const std::filesystem::path path = entry.relative.lexically_normal();
    const bool held = old_files.erase(path) != 0;
    if (!held && entry.kind == DeltaEntryKind::kChanged)
      return std::unexpected(
          Error{path.string() + ": the runtime does not hold it", ErrorKind::kBaseUnreadable});
    if (!held && entry.kind == DeltaEntryKind::kRemoved)
      return std::unexpected(
          delta_invalid("it removes " + path.string() + ", which the runtime does not hold"));
  }
  std::vector<std::filesystem::path> unchanged;
  for (const std::filesystem::path& path : old_files) {
    if (listing.size_of(path)) unchanged.push_back(path);
  }
  return unchanged;
}

}  // namespace

Result<RuntimeDeltaEntries> list_runtime_delta(UniqueFd delta) {
  ZipArchive zip;
  const auto entries = open_delta(std::move(delta), zip);
  if (!entries) return std::unexpected(entries.error());
  RuntimeDeltaEntries listed;
  for (const DeltaEntry& entry : *entries) {
    switch (entry.kind) {
      case DeltaEntryKind::kChanged:
        listed.changed.push_back(entry.relative);
        break;
      case DeltaEntryKind::kAdded:
        listed.added.push_back(entry.relative);
        break;
      case DeltaEntryKind::kRemoved:
        listed.removed.push_back(entry.relative);
        break;
    }
  }
  return listed;
}

Result<std::vector<std::filesystem::path>> apply_runtime_delta(
    UniqueFd delta, const std::filesystem::path& old_runtime, const std::filesystem::path& staging,
    const RuntimeListing& listing, const PatchLimits& limits) {
  ZipArchive zip;
  const auto entries = open_delta(std::move(delta), zip);
  if (!entries) return std::unexpected(entries.error());
  auto old_files = files_below(old_runtime);
  if (!old_files) return std::unexpected(old_files.error());
  const auto unchanged = unchanged_files(*entries, std::move(*old_files), listing);
  if (!unchanged) return std::unexpected(unchanged.error());

  StagingFolder folder(staging);
  const DeltaRun run{zip.get(), old_runtime, folder, listing, limits};
  for (const DeltaEntry& entry : *entries) {
    if (entry.kind == DeltaEntryKind::kRemoved) continue;
    if (Result<> written = write_from_entry(run, entry); !written)
      return std::unexpected(about(entry.relative, written.error()));
  }
  for (const std::filesystem::path& relative : *unchanged) {
    if (Result<> carried = carry_over(run, relative); !carried)
      return std::unexpected(about(relative, carried.error()));
  }
  if (Result<> synced = folder.sync_folders(); !synced) return std::unexpected(synced.error());
  return folder.take_written();
}

}  // namespace orvalesta
