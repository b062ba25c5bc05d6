#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "archive_helper/entry_decoder.h"
#include "common/error.h"
#include "common/file_io.h"

namespace orvalesta {

// Creates, writes, syncs and checks an archive's files on a thread of its own, so that the next
// chunk is decoded while the last one is checked and written. Work is done strictly in the order it
// is handed over, and the first failure drops everything after it: the outcome, files on disk
// included, is the one a single thread would have had.
class ChunkWriter {
 public:
  // Creates (or truncates) the file at a path relative to the destination, for writing.
  using FileCreator = std::function<Result<UniqueFd>(const std::filesystem::path& relative)>;

  ChunkWriter(FileCreator create_file, std::size_t chunk_size);
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;
  // Waits for the thread, dropping whatever was not written yet.
  ~ChunkWriter();

  // Starts a file whose contents must have this CRC-32.
  void begin_file(std::filesystem::path relative, std::uint32_t expected_crc);
  // A buffer for the next chunk of the file; waits while every buffer is queued. Fails once
  // writing failed, so that decoding stops early.
  Result<std::span<std::uint8_t>> next_buffer();
  // Queues the first `length` bytes of the buffer last given by next_buffer().
  void write(std::size_t length);
  // Syncs the file to the disk, closes it and compares its checksum.
  void end_file();
  // Waits until everything queued is done; the first failure, if any. Ends the thread.
  Result<> finish();

 private:
  struct Job {
    enum class Kind { kBegin, kChunk, kEnd, kStop } kind = Kind::kStop;
    std::filesystem::path relative{};
    std::uint32_t expected_crc = 0;
    std::size_t slot = 0;
    std::size_t length = 0;
  };

  void queue(Job job);
  void run();
  Result<> perform(Job& job);

  FileCreator create_file_;
  std::size_t chunk_size_;
  std::vector<std::unique_ptr<std::uint8_t[]>> buffers_;
  std::optional<std::size_t> current_slot_;  // handed out by next_buffer(), not yet queued

  std::mutex mutex_;
  std::condition_variable job_queued_;
  std::condition_variable slot_freed_;
  std::deque<Job> jobs_;
  std::vector<std::size_t> free_slots_;
  std::optional<Error> error_;

  // Only the writing thread touches these.
  UniqueFd file_;
  std::uint32_t crc_ = 0;
  std::uint32_t expected_crc_ = 0;
  std::uint64_t written_ = 0;       // bytes of the file written so far
  std::uint64_t written_back_ = 0;  // of which handed to the disk

  std::thread thread_;
};

// Decodes a file begun with begin_file into the writer's buffers and ends it; the writer checks its
// CRC-32 once all of it has been written. Blocks.
Result<> copy_decoded(EntryDecoder& decoder, ChunkWriter& writer);

}  // namespace orvalesta
