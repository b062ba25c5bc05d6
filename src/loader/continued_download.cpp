#include "loader/continued_download.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/file_io.h"
#include "loader/signed_update.h"

namespace orvalesta {

namespace {

// Kept bytes are read back from the disk in pieces of this size.
constexpr std::size_t kReplayPiece = 256 * 1024;

// How one attempt ended, and whether the file is to be fetched whole once more.
struct Attempt {
  Result<> outcome;
  bool fetch_whole_again = false;
};

std::optional<PartBinding> listed_binding(const ListedFile* listed) {
  if (listed == nullptr) return std::nullopt;
  return PartBinding{.full_length = listed->size, .sha256 = listed->sha256};
}

// The partial file, open for writing after its kept bytes, or empty when none are kept.
Result<UniqueFd> open_partial(const PartialDownloadFiles& files,
                              const std::optional<PartialDownload>& kept) {
  if (!kept) return create_for_writing(files.bytes);
  Result<UniqueFd> file = open_file(files.bytes, O_WRONLY);
  if (!file) return file;
  if (Result<> at_end = truncate_file(file->get(), kept->kept); !at_end)
    return std::unexpected(at_end.error());
  return file;
}

// Takes the file's bytes from the disk, in order, on a thread of its own: first the kept ones, then
// those the network has written meanwhile, until it has caught up. So the kept bytes are checked
// and unpacked again while the rest arrives, and the download takes its pieces itself from then on.
class DiskFollower {
 public:
  // The file holds `kept` bytes to begin with; `take` then runs on the follower's thread only.
  DiskFollower(const std::filesystem::path& bytes, std::uint64_t kept, DownloadCheck take)
      : take_(std::move(take)), written_(kept), thread_([this, bytes] { follow(bytes); }) {}
  DiskFollower(const DiskFollower&) = delete;
  DiskFollower& operator=(const DiskFollower&) = delete;
  // Stops following, for a download that ended without its file.
  ~DiskFollower() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Before each piece from the network: the file holds `written` bytes. True once the follower has
  // taken them all and stopped: the piece is then the caller's to take. Its error stops the
  // download.
  Result<bool> before_piece(std::uint64_t written) {
    std::unique_lock lock(mutex_);
    if (error_) return std::unexpected(*error_);
    written_ = written;
    if (taken_ < written_) {
      changed_.notify_all();
      return false;
    }
    stop_ = true;
    lock.unlock();
    changed_.notify_all();
    thread_.join();
    return true;
  }

  // Once the download has ended with the file `written` bytes long: waits until all are taken.
  Result<> finish(std::uint64_t written) {
    {
      const std::lock_guard lock(mutex_);
      written_ = written;
      all_written_ = true;
    }
    changed_.notify_all();
    thread_.join();
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  void follow(const std::filesystem::path& bytes) {
    Result<UniqueFd> file = open_for_reading(bytes);
    if (!file) return fail_with(file.error());
    std::vector<char> buffer(kReplayPiece);
    for (;;) {
      std::uint64_t available = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stop_ || all_written_ || taken_ < written_; });
        if (stop_ || taken_ == written_) return;
        available = written_ - taken_;
      }
      const Result<std::size_t> got =
          read_some(file->get(), buffer.data(),
                    std::size_t(std::min<std::uint64_t>(available, kReplayPiece)));
      if (!got) return fail_with(got.error());
      if (*got == 0)
        return fail_with(Error{"The kept part of the download is shorter than recorded"});
      if (Result<> taken = take_(std::string_view(buffer.data(), *got)); !taken)
        return fail_with(taken.error());
      const std::lock_guard lock(mutex_);
      taken_ += *got;
    }
  }

  void fail_with(Error error) {
    const std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }

  DownloadCheck take_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t written_;
  std::uint64_t taken_ = 0;
  bool all_written_ = false;
  bool stop_ = false;
  std::optional<Error> error_{};
  std::thread thread_;
};

// Puts the whole file in place of the empty target and forgets that it was partial.
Result<> move_into_place(const ServedFileFetch& fetch, UniqueFd file) {
  if (fetch.synced) {
    if (Result<> synced = sync_file(file.get()); !synced) return synced;
  }
  file.reset();
  if (::rename(fetch.partial.bytes.c_str(), fetch.target.c_str()) != 0) return fail_os(errno);
  remove_file(fetch.partial.record);
  if (fetch.synced) return sync_folder(fetch.target.parent_path());
  return {};
}

// One download of the file into its partial file, continuing what is kept of it when asked to.
class FetchAttempt {
 public:
  FetchAttempt(const ServedFileFetch& fetch, UniqueFd file, std::optional<PartialDownload> kept)
      : fetch_(fetch),
        file_(std::move(file)),
        kept_(std::move(kept)),
        listed_(listed_binding(fetch.listed)),
        keeper_(fetch.partial, file_.get(), kept_) {
    if (fetch.listed != nullptr) check_.emplace(*fetch.listed);
  }

  Attempt run(const FileConsumer& consumer) {
    on_bytes_ = consumer.start ? consumer.start() : DownloadCheck{};
    Result<> downloaded = download();
    if (downloaded && check_) {
      downloaded = check_->finish();
      refused_by_check_ = !downloaded;
    }
    if (!downloaded) return failed(std::move(downloaded.error()));
    if (Result<> placed = move_into_place(fetch_, std::move(file_)); !placed) {
      drop_partial_download(fetch_.partial);
      remove_file(fetch_.target);
      return {placed};
    }
    if (!consumer.finish) return {{}};
    Result<> finished = consumer.finish(continued_);
    return {finished, !finished && continued_};
  }

 private:
  Result<> download() {
    DownloadFrom from{.on_head = [this](const ServedHead& head) { return begin(head); }};
    if (kept_) {
      from.start = kept_->kept;
      if (!listed_) from.if_range = kept_->binding.etag;
    }
    const DownloadCheck save = [this](std::string_view bytes) { return save_piece(bytes); };
    Result<> downloaded = download_file(fetch_.url, file_.get(), fetch_.display_name, fetch_.handle,
                                        fetch_.client, save, from);
    if (downloaded && follower_) {
      downloaded = follower_->finish(written_);
      refused_by_check_ = !downloaded;
    }
    follower_.reset();
    return downloaded;
  }

  // Before a piece is written: every piece before it is in the file.
  Result<> save_piece(std::string_view bytes) {
    keeper_.before_piece();
    if (follower_) {
      const Result<bool> caught_up = follower_->before_piece(written_);
      refused_by_check_ = !caught_up;
      if (!caught_up) return std::unexpected(caught_up.error());
      if (*caught_up) follower_.reset();
    }
    if (!follower_) {
      Result<> taken = take(bytes);
      refused_by_check_ = !taken;
      if (!taken) return taken;
    }
    keeper_.after_piece(bytes.size());
    written_ += bytes.size();
    return {};
  }

  // The head has come: what the bytes are, and whether they continue the kept ones, which are
  // then checked and unpacked again while the rest arrives.
  Result<> begin(const ServedHead& head) {
    continued_ = head.first_byte > 0;
    if (continued_ && head.full_length != kept_->binding.full_length)
      return fail("The server sent the rest of another file", ErrorKind::kRangeRefused);
    std::optional<PartBinding> binding =
        continued_ ? kept_->binding
        : listed_  ? listed_
                   : unsigned_binding(fetch_.url, head.etag, head.full_length);
    keeper_.begin(std::move(binding), head.first_byte);
    written_ = head.first_byte;
    if (continued_) {
      // Where the system starts no thread, the kept bytes cannot be read back meanwhile: the
      // download fails as any other would, its kept bytes left for another try.
      try {
        follower_.emplace(fetch_.partial.bytes, head.first_byte,
                          [this](std::string_view bytes) { return take(bytes); });
      } catch (const std::system_error& failure) {
        return fail("Cannot continue the download kept from an earlier start: " +
                    os_error_text(failure.code().value()));
      }
    }
    return {};
  }

  // The next bytes of the file, in order, on the follower's thread while there is one. An error is
  // a check that they failed.
  Result<> take(std::string_view bytes) {
    if (check_) {
      if (Result<> taken = check_->take(bytes); !taken) return taken;
    }
    if (on_bytes_) return on_bytes_(bytes);
    return {};
  }

  // A download that the server would not continue, or whose bytes fail their check, keeps
  // nothing; one cut off keeps what it has written.
  Attempt failed(Error error) {
    follower_.reset();
    const bool range_refused = error.kind == ErrorKind::kRangeRefused;
    if (range_refused || refused_by_check_)
      drop_partial_download(fetch_.partial);
    else
      keeper_.keep_what_arrived();
    file_.reset();
    remove_file(fetch_.target);
    return {std::unexpected(prefixed(fetch_.download_error_prefix, error)),
            range_refused || (refused_by_check_ && continued_)};
  }

  const ServedFileFetch& fetch_;
  UniqueFd file_;
  std::optional<PartialDownload> kept_;
  std::optional<PartBinding> listed_;
  std::optional<ListedFileCheck> check_{};
  PartialDownloadKeeper keeper_;
  DownloadCheck on_bytes_{};
  // Bytes in the file so far, before the piece being saved.
  std::uint64_t written_ = 0;
  std::optional<DiskFollower> follower_{};
  bool continued_ = false;
  bool refused_by_check_ = false;
};

Attempt fetch_once(const ServedFileFetch& fetch, const FileConsumer& consumer, bool continue_kept) {
  // A target that cannot be written fails before anything is fetched.
  if (Result<UniqueFd> target = create_for_writing(fetch.target); !target)
    return {std::unexpected(target.error())};
  std::optional<PartialDownload> kept;
  const std::optional<PartBinding> listed = listed_binding(fetch.listed);
  if (continue_kept)
    kept = find_partial_download(fetch.partial, listed ? *listed : PartBinding{.url = fetch.url});
  else
    drop_partial_download(fetch.partial);
  Result<UniqueFd> file = open_partial(fetch.partial, kept);
  if (!file) {
    remove_file(fetch.target);
    return {std::unexpected(file.error())};
  }
  return FetchAttempt(fetch, std::move(*file), std::move(kept)).run(consumer);
}

}  // namespace

Result<> fetch_served_file(const ServedFileFetch& fetch, const FileConsumer& consumer) {
  Attempt first = fetch_once(fetch, consumer, true);
  if (first.outcome || !first.fetch_whole_again) return first.outcome;
  remove_file(fetch.target);
  return fetch_once(fetch, consumer, false).outcome;
}

}  // namespace orvalesta
