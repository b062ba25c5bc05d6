#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "signing/sha256.h"

namespace orvalesta {

// What kept bytes are the beginning of. With a signed manifest, the file as it lists it: its size
// and SHA-256. Without one, the URL they came from, the file's full length and the strong tag the
// server sent them with, which the server checks again (If-Range) before it sends the rest.
struct PartBinding {
  std::uint64_t full_length = 0;
  std::optional<Sha256Digest> sha256{};
  std::string url{};
  std::string etag{};
  bool operator==(const PartBinding&) const = default;
};

// A download cut off in an earlier run: its first `kept` bytes, which are on the disk, and what
// they are a part of.
struct PartialDownload {
  PartBinding binding;
  std::uint64_t kept = 0;
  bool operator==(const PartialDownload&) const = default;
};

// The record's text, ASCII lines ending in LF:
//   orvalesta-partial-download 1
//   length L
//   sha256 HEX                  (with a manifest)
//   url URL                     (without one, then its tag)
//   etag "TAG"
//   kept N
std::string partial_download_record(const PartialDownload& partial);

// Reads a record strictly; nothing for anything else, a record that keeps nothing or more than the
// file's length, or a tag that is not strong included.
std::optional<PartialDownload> parse_partial_download_record(std::string_view text);

// Where a served file's kept bytes lie in the project folder: "<name>.partial", a name that the
// finished file and the unpacking never use, and their record beside them.
struct PartialDownloadFiles {
  std::filesystem::path bytes;
  std::filesystem::path record;
};
PartialDownloadFiles partial_download_files(const std::filesystem::path& project_folder,
                                            std::string_view download_name);

// The binding of a download without a manifest, as its answer's head describes it; nothing when
// the head does not allow its bytes to be continued later (a weak tag or none, no full length).
std::optional<PartBinding> unsigned_binding(const std::string& url, std::string_view etag,
                                            std::optional<std::uint64_t> full_length);

// What is kept for the file `wanted` describes: with a manifest, its listed size and hash must be
// the record's; without one, its URL. The bytes are cut back to what the record vouches for.
// Anything else found there (a malformed record, one for another file, fewer bytes than recorded,
// bytes without a record) is removed, never trusted.
std::optional<PartialDownload> find_partial_download(const PartialDownloadFiles& files,
                                                     const PartBinding& wanted);

// Removes the bytes and their record; quietly, as the next start removes what is left anyway.
void drop_partial_download(const PartialDownloadFiles& files);

// Keeps what arrives of a download in its partial file, which is open as `bytes_fd`: what has been
// written is synced and then recorded at least every MiB (on a slow link, every tenth of a second),
// so that a process killed at any moment (or a window closed) leaves at most that unrecorded.
// Every failure is swallowed: the next start then finds less, or nothing, to continue.
class PartialDownloadKeeper {
 public:
  using Clock = std::chrono::steady_clock;

  // `kept`: what the file held already, which stays kept until the answer says otherwise.
  PartialDownloadKeeper(PartialDownloadFiles files, int bytes_fd,
                        const std::optional<PartialDownload>& kept);

  // Once the answer's head has said what the bytes are and from which byte on they come; nothing
  // is kept without a binding.
  void begin(std::optional<PartBinding> binding, std::uint64_t first_byte);
  // Before each piece is written: what was written before it is on its way to the disk.
  void before_piece();
  void after_piece(std::size_t written);
  // A download that failed: what it has written is kept, up to the file's full length.
  void keep_what_arrived();

 private:
  void record(std::uint64_t kept);

  PartialDownloadFiles files_;
  int bytes_fd_;
  std::optional<PartBinding> binding_{};
  std::uint64_t written_ = 0;
  std::uint64_t recorded_ = 0;
  std::chrono::steady_clock::time_point recorded_at_ = Clock::now();
};

}  // namespace orvalesta
