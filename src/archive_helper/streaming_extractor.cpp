#include "archive_helper/streaming_extractor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "archive_helper/archive_helper.h"
#include "archive_helper/chunk_writer.h"
#include "archive_helper/decoders.h"
#include "archive_helper/streamed_entries.h"
#include "archive_helper/zip_records.h"

namespace orvalesta {

namespace {

namespace fs = std::filesystem;

// How far the arriving bytes may run ahead of the unpacking before feed() waits: the most that is
// held in memory for it.
constexpr std::size_t kMaxQueuedBytes = std::size_t{8} << 20;
// Chunks of the staged files, as extract_archive writes them.
constexpr std::size_t kStagedChunkSize = std::size_t{1} << 18;

// The bytes between the download and the unpacking thread, in order.
class ByteQueue {
 public:
  // Waits while too much is queued, unless the reader has stopped; then the bytes are dropped.
  void push(std::span<const std::uint8_t> bytes) {
    std::unique_lock lock(mutex_);
    space_freed_.wait(lock, [this] { return stopped_ || queued_ < kMaxQueuedBytes; });
    if (stopped_ || bytes.empty()) return;
    chunks_.emplace_back(bytes.begin(), bytes.end());
    queued_ += bytes.size();
    lock.unlock();
    bytes_queued_.notify_one();
  }

  // No more bytes will come.
  void end() {
    {
      const std::lock_guard lock(mutex_);
      ended_ = true;
    }
    bytes_queued_.notify_one();
  }

  // The reader wants no more bytes; push() stops waiting and drops them.
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
      chunks_.clear();
      queued_ = 0;
    }
    space_freed_.notify_all();
    bytes_queued_.notify_all();
  }

  // Up to output.size() next bytes; 0 once they have ended. Waits for them.
  std::size_t pull(std::span<std::uint8_t> output) {
    std::unique_lock lock(mutex_);
    bytes_queued_.wait(lock, [this] { return stopped_ || ended_ || !chunks_.empty(); });
    std::size_t count = 0;
    while (count < output.size() && !chunks_.empty()) {
      std::vector<std::uint8_t>& chunk = chunks_.front();
      const std::size_t taken = std::min(output.size() - count, chunk.size() - front_used_);
      std::copy_n(chunk.begin() + std::ptrdiff_t(front_used_), taken,
                  output.begin() + std::ptrdiff_t(count));
      count += taken;
      front_used_ += taken;
      if (front_used_ == chunk.size()) {
        chunks_.pop_front();
        front_used_ = 0;
      }
    }
    queued_ -= count;
    lock.unlock();
    space_freed_.notify_one();
    return count;
  }

 private:
  std::mutex mutex_;
  std::condition_variable bytes_queued_;
  std::condition_variable space_freed_;
  std::deque<std::vector<std::uint8_t>> chunks_;
  std::size_t front_used_ = 0;
  std::size_t queued_ = 0;
  bool ended_ = false;
  bool stopped_ = false;
};

// The archive front to back, as the unpacking thread reads it.
class ArchiveStream {
 public:
  explicit ArchiveStream(ByteQueue& queue) : queue_(queue) {}

  // Exactly output.size() bytes; false when the archive ended first.
  bool read_exact(std::span<std::uint8_t> output) {
    while (!output.empty()) {
      const std::size_t count = queue_.pull(output);
      if (count == 0) return false;
      offset_ += count;
      output = output.subspan(count);
    }
    return true;
  }

  std::size_t read_some(std::span<std::uint8_t> output) {
    const std::size_t count = queue_.pull(output);
    offset_ += count;
    return count;
  }

  std::uint64_t offset() const { return offset_; }

 private:
  ByteQueue& queue_;
  std::uint64_t offset_ = 0;
};

// One entry's compressed bytes, and not one more, for its decoder.
class EntryData {
 public:
  EntryData(ArchiveStream& stream, std::uint64_t size) : stream_(stream), remaining_(size) {}

  Result<std::size_t> read(std::span<std::uint8_t> buffer) {
    if (buffer.size() > remaining_) buffer = buffer.first(std::size_t(remaining_));
    if (buffer.empty()) return 0;
    const std::size_t count = stream_.read_some(buffer);
    if (count == 0) return fail("the archive ends inside an entry");
    remaining_ -= count;
    return count;
  }

  // Reads past what the decoder left of the entry, as the reader of the whole file ignores it.
  bool skip_rest() {
    std::vector<std::uint8_t> scratch(std::size_t(std::min<std::uint64_t>(remaining_, 1 << 16)));
    while (remaining_ > 0) {
      auto count = read(scratch);
      if (!count) return false;
    }
    return true;
  }

 private:
  ArchiveStream& stream_;
  std::uint64_t remaining_;
};

// The writer of the staged files, with its buffers, made for the first entry: most of what is not
// an archive is known as such before that.
class StagingWriter {
 public:
  explicit StagingWriter(int folder) : folder_(folder) {}

  ChunkWriter& get() {
    if (!writer_) {
      writer_.emplace(
          [folder = folder_](const fs::path& name) {
            return open_file_at(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
          },
          kStagedChunkSize);
    }
    return *writer_;
  }

  Result<> finish() { return writer_ ? writer_->finish() : Result<>{}; }

 private:
  int folder_;
  std::optional<ChunkWriter> writer_;
};

// What was streamed: each entry with the offset of its local header.
struct StreamedArchive {
  std::vector<ZipEntryRecord> entries;
};

// Nothing when the next bytes are not a local header (the entries have ended) or the entry is one
// that cannot be streamed; `ended` tells the two apart.
std::optional<ZipEntryRecord> read_local_header(ArchiveStream& stream, bool& ended) {
  ended = false;
  const std::uint64_t offset = stream.offset();
  std::array<std::uint8_t, kLocalHeaderSize> fixed{};
  if (!stream.read_exact(std::span(fixed).first(4))) return std::nullopt;
  if (!is_local_header_signature(std::span(fixed).first<4>())) {
    ended = true;
    return std::nullopt;
  }
  if (!stream.read_exact(std::span(fixed).subspan(4))) return std::nullopt;
  auto header = parse_local_header_start(fixed);
  if (!header) return std::nullopt;
  std::vector<std::uint8_t> name_and_extra(std::size_t(header->name_size) + header->extra_size);
  if (!stream.read_exact(name_and_extra)) return std::nullopt;
  ZipEntryRecord entry = std::move(header->entry);
  entry.local_header_offset = offset;
  entry.raw_name.assign(name_and_extra.begin(), name_and_extra.begin() + header->name_size);
  if (!apply_local_zip64(entry, std::span(name_and_extra).subspan(header->name_size)))
    return std::nullopt;
  // Without its sizes an entry's end is known only to its decoder; encrypted ones are refused.
  if ((entry.flags & (kEncryptedFlag | kDataDescriptorFlag)) != 0) return std::nullopt;
  if (!is_supported_method(entry.method)) return std::nullopt;
  return entry;
}

bool stream_entry(ArchiveStream& stream, const ZipEntryRecord& entry, std::size_t index,
                  ChunkWriter& writer) {
  EntryData data(stream, entry.compressed_size);
  // Bounded by what the local header records, so that no more is staged before the archive is
  // whole and its hash is known to hold.
  auto decoder = make_entry_decoder(
      {.name = entry.raw_name, .method = entry.method, .flags = entry.flags, .size = entry.size},
      [&data](std::span<std::uint8_t> buffer) { return data.read(buffer); });
  if (!decoder) return false;
  writer.begin_file(staged_name(index), entry.crc);
  if (!copy_decoded(**decoder, writer)) return false;
  return data.skip_rest();
}

// Unpacks entries into the staging folder as long as they can be streamed.
std::optional<StreamedArchive> stream_entries(ArchiveStream& stream, StagingWriter& writer) {
  StreamedArchive streamed;
  for (;;) {
    bool ended = false;
    auto entry = read_local_header(stream, ended);
    if (ended) {
      // Bytes in front of the first entry would be an archive another reader reads differently.
      if (streamed.entries.empty()) return std::nullopt;
      return streamed;
    }
    if (!entry) return std::nullopt;
    if (!stream_entry(stream, *entry, streamed.entries.size(), writer.get())) return std::nullopt;
    streamed.entries.push_back(std::move(*entry));
  }
}

// Whether the archive, read as every reader reads it, lists exactly what was streamed, in the same
// order, with nothing in between that it does not account for.
bool directory_lists(int archive, const StreamedArchive& streamed) {
  const auto listed = read_plain_archive(archive);
  return listed && *listed == streamed.entries;
}

}  // namespace

struct StreamingExtractor::State {
  fs::path staging;
  UniqueFd staging_folder;
  ByteQueue queue;
  std::optional<StreamedArchive> streamed;
  std::thread thread;

  // The unpacking thread's work: everything it writes goes through a writer of its own.
  void unpack() {
    StagingWriter writer(staging_folder.get());
    ArchiveStream stream(queue);
    auto entries = stream_entries(stream, writer);
    queue.stop();
    if (writer.finish() && entries) streamed = std::move(entries);
  }

  // Waits for the unpacking thread; what it streamed, if it all can be kept.
  std::optional<StreamedArchive> wait() {
    queue.end();
    if (thread.joinable()) thread.join();
    return std::exchange(streamed, std::nullopt);
  }

  void remove_staging() {
    std::error_code ignored;
    staging_folder.reset();
    if (!staging.empty()) fs::remove_all(staging, ignored);
    staging.clear();
  }
};

StreamingExtractor::StreamingExtractor(fs::path staging) : state_(std::make_unique<State>()) {
  state_->staging = std::move(staging);
  std::error_code ignored;
  fs::remove_all(state_->staging, ignored);
  Result<UniqueFd> opened = create_folders(state_->staging).has_value()
                                ? open_for_reading(state_->staging)
                                : fail("no staging folder");
  // Without a staging folder nothing is streamed, and the whole file is unpacked.
  if (!opened) {
    state_->queue.stop();
    return;
  }
  state_->staging_folder = std::move(*opened);
  try {
    state_->thread = std::thread([state = state_.get()] { state->unpack(); });
  } catch (const std::system_error&) {
    state_->queue.stop();
  }
}

StreamingExtractor::~StreamingExtractor() {
  abandon();
}

void StreamingExtractor::feed(std::span<const std::uint8_t> bytes) {
  state_->queue.push(bytes);
}

void StreamingExtractor::abandon() {
  state_->queue.stop();
  (void)state_->wait();
  state_->remove_staging();
}

Result<Unpacked> StreamingExtractor::finish(UniqueFd archive, const fs::path& destination) {
  const std::optional<StreamedArchive> streamed = state_->wait();
  if (streamed && directory_lists(archive.get(), *streamed)) {
    const Result<bool> placed = place_streamed_entries(archive.get(), streamed->entries,
                                                       state_->staging_folder.get(), destination);
    if (!placed) {
      state_->remove_staging();
      return std::unexpected(placed.error());
    }
    if (*placed) {
      state_->remove_staging();
      return Unpacked::kWhileArriving;
    }
  }
  state_->remove_staging();
  Result<> extracted = extract_archive(std::move(archive), destination);
  if (!extracted) return std::unexpected(extracted.error());
  return Unpacked::kFromWholeFile;
}

}  // namespace orvalesta
