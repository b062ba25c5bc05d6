#include "archive_helper/chunk_writer.h"

#include <zlib.h>

#include <system_error>
#include <utility>

namespace orvalesta {

namespace {

// Enough for the decoder to fill one buffer while the writer works on another, with room for the
// two to drift apart a little.
constexpr std::size_t kBufferCount = 4;

// A large file is handed to the disk in steps of this size as it is written, so that syncing it
// when it ends waits for one step at most rather than for the whole file.
constexpr std::uint64_t kWritebackStep = 1 << 20;

}  // namespace

ChunkWriter::ChunkWriter(FileCreator create_file, std::size_t chunk_size)
    : create_file_(std::move(create_file)), chunk_size_(chunk_size) {
  for (std::size_t slot = 0; slot < kBufferCount; ++slot) {
    // Left uninitialised: a small archive touches only the start of each buffer.
    buffers_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(chunk_size));
    free_slots_.push_back(slot);
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& failure) {
    error_ = Error{os_error_text(failure.code().value())};
  }
}

ChunkWriter::~ChunkWriter() {
  (void)finish();
}

void ChunkWriter::begin_file(std::filesystem::path relative, std::uint32_t expected_crc) {
  queue(Job{
      .kind = Job::Kind::kBegin, .relative = std::move(relative), .expected_crc = expected_crc});
}

Result<std::span<std::uint8_t>> ChunkWriter::next_buffer() {
  if (!current_slot_) {
    std::unique_lock lock(mutex_);
    slot_freed_.wait(lock, [this] { return error_ || !free_slots_.empty(); });
    if (error_) return std::unexpected(*error_);
    current_slot_ = free_slots_.back();
    free_slots_.pop_back();
  }
  return std::span(buffers_[*current_slot_].get(), chunk_size_);
}

void ChunkWriter::write(std::size_t length) {
  queue(Job{.kind = Job::Kind::kChunk,
            .slot = *std::exchange(current_slot_, std::nullopt),
            .length = length});
}

void ChunkWriter::end_file() {
  queue(Job{.kind = Job::Kind::kEnd});
}

Result<> ChunkWriter::finish() {
  if (thread_.joinable()) {
    queue(Job{.kind = Job::Kind::kStop});
    thread_.join();
  }
  if (error_) return std::unexpected(*error_);
  return {};
}

void ChunkWriter::queue(Job job) {
  {
    const std::lock_guard lock(mutex_);
    // Without a thread nothing would ever take the job; the error is already recorded.
    if (!thread_.joinable()) return;
    jobs_.push_back(std::move(job));
  }
  job_queued_.notify_one();
}

void ChunkWriter::run() {
  for (;;) {
    Job job;
    bool failed;
    {
      std::unique_lock lock(mutex_);
      job_queued_.wait(lock, [this] { return !jobs_.empty(); });
      job = std::move(jobs_.front());
      jobs_.pop_front();
      failed = error_.has_value();
    }
    if (job.kind == Job::Kind::kStop) break;
    // After a failure the jobs are only taken off the queue, so that their buffers come back.
    std::optional<Error> error;
    if (!failed) {
      if (Result<> done = perform(job); !done) error = std::move(done.error());
    }
    {
      const std::lock_guard lock(mutex_);
      if (job.kind == Job::Kind::kChunk) free_slots_.push_back(job.slot);
      if (error) error_ = std::move(error);
    }
    slot_freed_.notify_one();
  }
  file_.reset();
}

Result<> ChunkWriter::perform(Job& job) {
  switch (job.kind) {
    case Job::Kind::kBegin: {
      auto created = create_file_(job.relative);
      if (!created) return std::unexpected(created.error());
      file_ = std::move(*created);
      crc_ = std::uint32_t(crc32(0, nullptr, 0));
      expected_crc_ = job.expected_crc;
      written_ = written_back_ = 0;
      return {};
    }
    case Job::Kind::kChunk: {
      const std::uint8_t* data = buffers_[job.slot].get();
      crc_ = std::uint32_t(crc32(crc_, data, uInt(job.length)));
      if (Result<> written = write_all(file_.get(), data, job.length); !written) return written;
      written_ += job.length;
      if (written_ - written_back_ >= kWritebackStep) {
        start_writeback(file_.get(), written_back_, written_ - written_back_);
        written_back_ = written_;
      }
      return {};
    }
    case Job::Kind::kEnd: {
      // Synced here, while the next entry is decoded, rather than all at once at the end.
      Result<> synced = sync_file(file_.get());
      file_.reset();
      if (!synced) return synced;
      if (crc_ != expected_crc_) return fail("Invalid checksum");
      return {};
    }
    case Job::Kind::kStop:
      break;
  }
  return {};
}

Result<> copy_decoded(EntryDecoder& decoder, ChunkWriter& writer) {
  for (;;) {
    auto buffer = writer.next_buffer();
    if (!buffer) return std::unexpected(buffer.error());
    auto count = decoder.read(*buffer);
    if (!count) return std::unexpected(count.error());
    if (*count == 0) break;
    writer.write(*count);
  }
  writer.end_file();
  return {};
}

}  // namespace orvalesta
