#include "archive_helper/archive_helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "archive_helper/chunk_writer.h"
#include "archive_helper/decoders.h"
#include "archive_helper/streamed_entries.h"
#include "archive_helper/zip_reading.h"

namespace orvalesta {

namespace {

// Contents go out in chunks of up to this size. Each chunk costs a read of the archive and a write
// of the file (system calls dominate the copy of stored entries), so it is large; the writer's
// buffers are allocated once per archive so that memory stays the same whatever the archive holds.
constexpr std::size_t kCopyBufferSize = std::size_t{1} << 18;
// A central directory larger than this is not read into memory: such an archive is refused.
constexpr std::uint64_t kMaxDirectorySize = std::uint64_t{64} << 20;

bool is_unsupported_feature(int zip_error_code) {
  return zip_error_code == ZIP_ER_MULTIDISK || zip_error_code == ZIP_ER_COMPNOTSUPP ||
         zip_error_code == ZIP_ER_ENCRNOTSUPP || zip_error_code == ZIP_ER_OPNOTSUPP;
}

// An error of the ZIP reader while the archive or an entry is being opened.
Error reader_error(zip_error_t* error) {
  if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0)
    return Error{"i/o error: " + os_error_text(zip_error_code_system(error))};
  const std::string reason = zip_error_strerror(error);
  if (is_unsupported_feature(zip_error_code_zip(error)))
    return Error{"unsupported Zip archive: " + reason};
  return Error{"invalid Zip archive: " + reason};
}

// An error of the ZIP reader while an entry's bytes are being copied.
Error copy_error(zip_error_t* error) {
  if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0)
    return Error{os_error_text(zip_error_code_system(error))};
  return reader_error(error);
}

}  // namespace

Result<ZipArchive> open_zip(UniqueFd archive) {
  // The stream owns the descriptor from here on, and the reader owns the stream once it opened.
  std::FILE* stream = ::fdopen(archive.get(), "rb");
  if (stream == nullptr) return fail("i/o error: " + os_error_text(errno));
  archive.release();
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(stream, 0, -1, &error);
  if (source == nullptr) {
    std::fclose(stream);
    Error failure = reader_error(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  zip_t* opened = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (opened == nullptr) {
    zip_source_free(source);
    Error failure = reader_error(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  zip_error_fini(&error);
  return ZipArchive(opened);
}

namespace {

Result<UniqueFd> open_at(int folder, const char* name, int flags) {
  return open_file_at(folder, name, flags | O_NOFOLLOW);
}

// Opens the named subfolder, creating it when missing. A symbolic link there is refused, so a
// link left inside the destination cannot lead a write outside it.
Result<UniqueFd> open_subfolder(int folder, const std::string& name) {
  if (::mkdirat(folder, name.c_str(), 0777) != 0 && errno != EEXIST) return fail_os(errno);
  return open_at(folder, name.c_str(), O_RDONLY | O_DIRECTORY);
}

// The destination folder, opened when the first file is written into it. Files are created
// relative to it one folder at a time, never through a symbolic link.
class Destination {
 public:
  explicit Destination(const std::filesystem::path& path) : path_(path) {}

  Result<UniqueFd> create_file(const std::filesystem::path& relative) {
    auto parent = open_parent(relative);
    if (!parent) return std::unexpected(parent.error());
    return open_at(parent->get(), relative.filename().c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  }

  // Moves a finished file into place, where create_file would have written it. Fails where
  // create_file would have: a folder or a symbolic link in the way.
  Result<> place_file(const std::filesystem::path& relative, int from_folder,
                      const std::string& from_name) {
    auto parent = open_parent(relative);
    if (!parent) return std::unexpected(parent.error());
    const std::string name = relative.filename().string();
    struct stat existing;
    if (::fstatat(parent->get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(existing.st_mode))
      return fail_os(S_ISDIR(existing.st_mode) ? EISDIR : ELOOP);
    if (::renameat(from_folder, from_name.c_str(), parent->get(), name.c_str()) != 0)
      return fail_os(errno);
    return {};
  }

  // Every folder that a file or a folder was created in, so that the new entries outlast a power
  // cut as the files' contents do. Blocks.
  Result<> sync_written_folders() const {
    for (const std::filesystem::path& relative : written_folders_) {
      if (Result<> synced = sync_folder(path_ / relative); !synced) return synced;
    }
    return {};
  }

 private:
  // The folder that will hold the file, with every missing folder on the way created.
  Result<UniqueFd> open_parent(const std::filesystem::path& relative) {
    if (!folder_) {
      if (auto created = create_folders(path_); !created) return std::unexpected(created.error());
      auto opened = open_for_reading(path_);
      if (!opened) return std::unexpected(opened.error());
      folder_ = std::move(*opened);
    }
    UniqueFd parent;
    std::filesystem::path parent_relative;
    written_folders_.insert(parent_relative);
    for (const auto& component : relative.parent_path()) {
      if (component.empty() || component == ".") continue;
      auto opened = open_subfolder(parent ? parent.get() : folder_.get(), component.string());
      if (!opened) return std::unexpected(opened.error());
      parent = std::move(*opened);
      parent_relative /= component;
      written_folders_.insert(parent_relative);
    }
    if (parent) return parent;
    return open_at(folder_.get(), ".", O_RDONLY | O_DIRECTORY);
  }

  std::filesystem::path path_;
  UniqueFd folder_;
  std::set<std::filesystem::path> written_folders_;
};

}  // namespace

CompressedReader entry_reader(zip_file_t* entry) {
  return [entry](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
    const zip_int64_t count = zip_fread(entry, buffer.data(), buffer.size());
    if (count < 0) return std::unexpected(copy_error(zip_file_get_error(entry)));
    return std::size_t(count);
  };
}

Result<zip_stat_t> entry_stat(zip_t* archive, zip_uint64_t index) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  // Strict decoding: UTF-8 only for names flagged so, code page 437 otherwise.
  if (zip_stat_index(archive, index, ZIP_FL_ENC_STRICT, &stat) != 0)
    return std::unexpected(reader_error(zip_get_error(archive)));
  return stat;
}

namespace {

// The entry's compressed bytes, once it is known to be one that can be decoded.
Result<ZipEntry> open_decodable_entry(zip_t* archive, zip_uint64_t index, const zip_stat_t& stat) {
  if (stat.encryption_method != ZIP_EM_NONE)
    return fail("unsupported Zip archive: Password required to decrypt file");
  if (!is_supported_method(stat.comp_method))
    return fail("unsupported Zip archive: Compression method not supported");
  ZipEntry entry(zip_fopen_index(archive, index, ZIP_FL_COMPRESSED));
  if (!entry) return std::unexpected(reader_error(zip_get_error(archive)));
  return entry;
}

Result<> extract_entry(zip_t* archive, zip_uint64_t index, const ZipEntryRecord& record,
                       ChunkWriter& writer) {
  const auto found = entry_stat(archive, index);
  if (!found) return std::unexpected(found.error());
  const zip_stat_t& stat = *found;
  const auto opened = open_decodable_entry(archive, index, stat);
  if (!opened) return std::unexpected(opened.error());
  const ZipEntry& entry = *opened;

  const auto relative = archive_output_path(stat.name);
  if (!relative) return {};
  writer.begin_file(*relative, stat.crc);
  auto decoder = make_entry_decoder(
      {.name = stat.name, .method = stat.comp_method, .flags = record.flags, .size = stat.size},
      entry_reader(entry.get()));
  if (!decoder) return std::unexpected(decoder.error());
  return copy_decoded(**decoder, writer);
}

std::optional<std::vector<std::uint8_t>> read_exactly_at(int fd, std::uint64_t offset,
                                                         std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t count = ::pread(fd, bytes.data() + done, length - done, off_t(offset + done));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::nullopt;
    done += std::size_t(count);
  }
  return bytes;
}

// Whether the ZIP reader lists the entries as they were read from the archive's bytes, field for
// field: both read the one central directory, so its offsets are the same too. An encrypted entry
// is only named (the reader gives its real method, behind the encryption's).
Result<> reader_agrees(zip_t* archive, const std::vector<ZipEntryRecord>& entries) {
  if (zip_get_num_entries(archive, 0) != zip_int64_t(entries.size()))
    return fail("invalid Zip archive: the ZIP reader lists another number of entries");
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const ZipEntryRecord& entry = entries[index];
    const auto stat = entry_stat(archive, index);
    if (!stat) return std::unexpected(stat.error());
    const char* raw_name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    const bool encrypted = (entry.flags & kEncryptedFlag) != 0;
    const bool agrees =
        raw_name != nullptr && raw_name == entry.raw_name &&
        (stat->encryption_method != ZIP_EM_NONE) == encrypted &&
        (encrypted || (stat->comp_method == entry.method && stat->crc == entry.crc &&
                       stat->size == entry.size && stat->comp_size == entry.compressed_size));
    if (!agrees)
      return fail("invalid Zip archive: the ZIP reader reads " + std::string(stat->name) +
                  " otherwise than its records say");
  }
  return {};
}

}  // namespace

// Readers disagree on which of two entries of one name counts (most take the first, this one would
// write the last), so a reviewer and a player could see different files: such an archive is refused
// before anything is written.
Result<> refuse_repeated_names(zip_t* archive) {
  std::set<std::string> names;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    const auto stat = entry_stat(archive, zip_uint64_t(index));
    if (!stat) return std::unexpected(stat.error());
    const std::optional<std::string> name = normalised_entry_name(stat->name);
    if (name && !names.insert(*name).second)
      return fail("invalid Zip archive: two entries are named " + *name);
  }
  return {};
}

namespace {

// The archive's entries as read from its bytes, once the ZIP reader is known to list the same.
Result<std::vector<ZipEntryRecord>> agreed_entries(zip_t* archive, int records) {
  auto entries = read_plain_archive(records);
  if (!entries) return entries;
  if (Result<> agrees = reader_agrees(archive, *entries); !agrees)
    return std::unexpected(agrees.error());
  if (Result<> unique = refuse_repeated_names(archive); !unique)
    return std::unexpected(unique.error());
  return entries;
}

Result<> extract_entries(zip_t* archive, const std::vector<ZipEntryRecord>& entries,
                         ChunkWriter& writer) {
  for (std::size_t index = 0; index < entries.size(); ++index) {
    if (auto extracted = extract_entry(archive, index, entries[index], writer); !extracted)
      return extracted;
  }
  return {};
}

Result<std::string> read_entry(zip_t* archive, zip_uint64_t index, std::size_t max_bytes) {
  const auto found = entry_stat(archive, index);
  if (!found) return std::unexpected(found.error());
  if (found->size > max_bytes)
    return fail(std::string(found->name) + " is larger than " + std::to_string(max_bytes) +
                " bytes");
  const auto opened = open_decodable_entry(archive, index, *found);
  if (!opened) return std::unexpected(opened.error());
  // The general-purpose flags are not at hand here: an LZMA entry stops at its recorded size.
  auto decoder =
      make_entry_decoder({.name = found->name, .method = found->comp_method, .size = found->size},
                         entry_reader(opened->get()));
  if (!decoder) return std::unexpected(decoder.error());
  std::string contents;
  std::array<std::uint8_t, 8192> buffer;
  for (;;) {
    auto count = (*decoder)->read(buffer);
    if (!count) return std::unexpected(count.error());
    if (*count == 0) return contents;
    contents.append(reinterpret_cast<const char*>(buffer.data()), *count);
  }
}

// Whether the reader lists what was streamed, with nothing that extraction would refuse.
bool reader_lists(zip_t* archive, const std::vector<ZipEntryRecord>& streamed) {
  if (!reader_agrees(archive, streamed) || !refuse_repeated_names(archive)) return false;
  for (std::size_t index = 0; index < streamed.size(); ++index) {
    const auto stat = entry_stat(archive, index);
    if (!stat || stat->encryption_method != ZIP_EM_NONE || !is_supported_method(stat->comp_method))
      return false;
  }
  return true;
}

}  // namespace

Result<ArchiveListing> list_archive(UniqueFd archive) {
  auto zip = open_zip(std::move(archive));
  if (!zip) return std::unexpected(zip.error());
  ArchiveListing listing;
  const zip_int64_t count = zip_get_num_entries(zip->get(), 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    const auto stat = entry_stat(zip->get(), zip_uint64_t(index));
    if (!stat) return std::unexpected(stat.error());
    listing.push_back({stat->name, stat->comp_method, stat->size});
  }
  return listing;
}

Result<std::string> read_archive_entry(UniqueFd archive, std::string_view name,
                                       std::size_t max_bytes) {
  auto zip = open_zip(std::move(archive));
  if (!zip) return std::unexpected(zip.error());
  const zip_int64_t index =
      zip_name_locate(zip->get(), std::string(name).c_str(), ZIP_FL_ENC_STRICT);
  if (index < 0) return fail("no " + std::string(name));
  return read_entry(zip->get(), zip_uint64_t(index), max_bytes);
}

Result<> check_archive_entries(UniqueFd archive) {
  auto zip = open_zip(std::move(archive));
  if (!zip) return std::unexpected(zip.error());
  const zip_int64_t count = zip_get_num_entries(zip->get(), 0);
  std::array<std::uint8_t, 8192> buffer;
  for (zip_int64_t index = 0; index < count; ++index) {
    const auto found = entry_stat(zip->get(), zip_uint64_t(index));
    if (!found) return std::unexpected(found.error());
    const auto opened = open_decodable_entry(zip->get(), zip_uint64_t(index), *found);
    if (!opened) return std::unexpected(opened.error());
    auto decoder =
        make_entry_decoder({.name = found->name, .method = found->comp_method, .size = found->size},
                           entry_reader(opened->get()));
    if (!decoder) return std::unexpected(decoder.error());
    auto crc = std::uint32_t(crc32(0, nullptr, 0));
    for (;;) {
      const auto got = (*decoder)->read(buffer);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
      crc = std::uint32_t(crc32(crc, buffer.data(), uInt(*got)));
    }
    if (crc != found->crc) return fail("Invalid checksum");
  }
  return {};
}

std::optional<std::filesystem::path> archive_output_path(std::string_view entry_name) {
  if (entry_name.empty() || entry_name.back() == '/' || entry_name.back() == '\\')
    return std::nullopt;
  const std::size_t first_separator = entry_name.find('/');
  if (first_separator == std::string_view::npos) return std::nullopt;
  const std::string_view relative = entry_name.substr(first_separator + 1);
  if (relative.starts_with('/')) return std::nullopt;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    if (relative.substr(start, end - start) == "..") return std::nullopt;
    start = end + 1;
  }
  return std::filesystem::path(relative);
}

std::optional<std::string> normalised_entry_name(std::string_view entry_name) {
  if (entry_name.empty() || entry_name.back() == '/' || entry_name.back() == '\\')
    return std::nullopt;
  // The first component is dropped on the way to the disk, so it stays as it is; below it, empty
  // and "." components lead to the same file as none.
  const std::size_t first_separator = entry_name.find('/');
  std::string normalised(entry_name.substr(0, first_separator));
  if (first_separator == std::string_view::npos) return normalised;
  std::size_t start = first_separator + 1;
  while (start <= entry_name.size()) {
    const std::size_t end = std::min(entry_name.find('/', start), entry_name.size());
    const std::string_view component = entry_name.substr(start, end - start);
    if (!component.empty() && component != ".") normalised.append("/").append(component);
    start = end + 1;
  }
  return normalised;
}

std::string staged_name(std::size_t index) {
  return std::to_string(index);
}

Result<bool> place_streamed_entries(int archive, const std::vector<ZipEntryRecord>& streamed,
                                    int staging, const std::filesystem::path& destination) {
  const int reader_fd = ::fcntl(archive, F_DUPFD_CLOEXEC, 0);
  if (reader_fd < 0) return false;
  auto zip = open_zip(UniqueFd(reader_fd));
  if (!zip || !reader_lists(zip->get(), streamed)) return false;
  Destination folder(destination);
  for (std::size_t index = 0; index < streamed.size(); ++index) {
    const auto stat = entry_stat(zip->get(), index);
    if (!stat) return false;
    const auto relative = archive_output_path(stat->name);
    if (!relative) continue;
    if (!folder.place_file(*relative, staging, staged_name(index))) return false;
  }
  if (Result<> synced = folder.sync_written_folders(); !synced)
    return std::unexpected(synced.error());
  return true;
}

Result<std::vector<ZipEntryRecord>> read_plain_archive(int archive) {
  struct stat status;
  if (::fstat(archive, &status) != 0) return fail("i/o error: " + os_error_text(errno));
  auto entries = read_plain_entries(
      std::uint64_t(status.st_size),
      [archive](std::uint64_t offset, std::size_t length) {
        return read_exactly_at(archive, offset, length);
      },
      kMaxDirectorySize);
  if (!entries) return fail("invalid Zip archive: " + entries.error().text);
  return entries;
}

Result<> extract_archive(UniqueFd archive, const std::filesystem::path& destination) {
  // The records are read from the bytes through a descriptor of their own; the reader's stream
  // owns the other.
  const UniqueFd records(::fcntl(archive.get(), F_DUPFD_CLOEXEC, 0));
  if (!records) return fail("i/o error: " + os_error_text(errno));
  auto zip = open_zip(std::move(archive));
  if (!zip) return std::unexpected(zip.error());
  const auto entries = agreed_entries(zip->get(), records.get());
  if (!entries) return std::unexpected(entries.error());
  Destination folder(destination);
  ChunkWriter writer(
      [&folder](const std::filesystem::path& relative) { return folder.create_file(relative); },
      kCopyBufferSize);
  Result<> decoded = extract_entries(zip->get(), *entries, writer);
  // What was handed to the writer came first, so its failure is the one to report.
  if (Result<> written = writer.finish(); !written) return written;
  if (!decoded) return decoded;
  return folder.sync_written_folders();
}

}  // namespace orvalesta
