#include "archive_helper/zstd_patch.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// ZSTD_d_stableOutBuffer is one of libzstd's experimental parameters: a stable name passed through
// the stable ZSTD_DCtx_setParameter, so the shared library takes it.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive_helper/mapped_file.h"
#include "common/file_io.h"

namespace orvalesta {

namespace {

Error patch_invalid(std::string_view detail) {
  return Error{"invalid patch: " + std::string(detail), ErrorKind::kPatchInvalid};
}

Error os_error_of_kind(int error_number, ErrorKind kind) {
  return Error{os_error_text(error_number), kind};
}

struct DecompressionContextFreer {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};
using DecompressionContext = std::unique_ptr<ZSTD_DCtx, DecompressionContextFreer>;

Result<MappedFile> map_base(int base) {
  if (base < 0) return MappedFile{};
  struct stat status;
  if (::fstat(base, &status) != 0)
    return std::unexpected(os_error_of_kind(errno, ErrorKind::kBaseUnreadable));
  if (!S_ISREG(status.st_mode))
    return std::unexpected(os_error_of_kind(EINVAL, ErrorKind::kBaseUnreadable));
  auto mapped = MappedFile::map(base, std::size_t(status.st_size), PROT_READ);
  if (!mapped) return std::unexpected(Error{mapped.error().text, ErrorKind::kBaseUnreadable});
  return mapped;
}

// Zeros written the ordinary way, which take the file's blocks where a file system allocates
// nothing ahead. Compiled everywhere, used where that can happen.
[[maybe_unused]] Result<> write_zeros(int fd, std::uint64_t size) {
  const std::vector<char> zeros(std::size_t{1} << 20);
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t piece = std::size_t(std::min<std::uint64_t>(left, zeros.size()));
    if (Result<> written = write_all(fd, zeros.data(), piece); !written) return written;
    left -= piece;
  }
  return {};
}

// Gives the file its blocks on the disk, so that no write through a mapping meets a full disk
// (which would end the process with SIGBUS instead of failing).
Result<> reserve_blocks(int fd, std::uint64_t size) {
  if (size == 0) return {};
#if defined(__APPLE__)
  fstore_t store{F_ALLOCATEALL, F_PEOFPOSMODE, 0, off_t(size), 0};
  if (::fcntl(fd, F_PREALLOCATE, &store) == 0) return {};
  // A full disk is the answer itself; a file system that cannot allocate ahead (a network home
  // folder over SMB, exFAT) answers otherwise, and there the blocks are written instead.
  if (errno == ENOSPC) return fail_os(errno);
  return write_zeros(fd, size);
#else
  // posix_fallocate returns its error rather than setting errno.
  int failed = 0;
  while ((failed = ::posix_fallocate(fd, 0, off_t(size))) == EINTR) {
  }
  if (failed != 0) return fail_os(failed);
#endif
  return {};
}

Result<MappedFile> map_output(int output, std::uint64_t size) {
  if (size > std::uint64_t(SIZE_MAX)) return fail_os(EFBIG);
  if (Result<> reserved = reserve_blocks(output, size); !reserved)
    return std::unexpected(reserved.error());
  while (::ftruncate(output, off_t(size)) != 0) {
    if (errno != EINTR) return fail_os(errno);
  }
  return MappedFile::map(output, std::size_t(size), PROT_READ | PROT_WRITE);
}

int allowed_window_log(const PatchLimits& limits) {
  return std::clamp(limits.window_log_max, ZSTD_WINDOWLOG_MIN, ZSTD_WINDOWLOG_MAX);
}

Result<DecompressionContext> start_context(std::span<const std::uint8_t> reference,
                                           const PatchLimits& limits) {
  DecompressionContext context(ZSTD_createDCtx());
  if (!context) return fail("Cannot start Zstandard decoder");
  const int window_log_max = allowed_window_log(limits);
  // The output buffer stays the same mapping throughout, so the decoder writes into it directly and
  // keeps no window of its own, however large the frame's.
  if (ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, window_log_max)) ||
      ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_stableOutBuffer, 1)))
    return fail("Cannot start Zstandard decoder");
  if (!reference.empty() &&
      ZSTD_isError(ZSTD_DCtx_refPrefix(context.get(), reference.data(), reference.size())))
    return fail("Cannot start Zstandard decoder");
  return context;
}

Error frame_error(std::size_t status) {
  if (ZSTD_getErrorCode(status) == ZSTD_error_dstSize_tooSmall)
    return patch_invalid("its result is longer than listed");
  return patch_invalid(ZSTD_getErrorName(status));
}

// The frame's header against the limit and the listing, before anything is decoded. libzstd checks
// the window only where it keeps a window of its own, and decodes a frame that is whole in its
// input straight into a large enough output.
Result<> check_frame_header(std::span<const std::uint8_t> start, std::uint64_t listed_size,
                            const PatchLimits& limits) {
  ZSTD_frameHeader header;
  const std::size_t status = ZSTD_getFrameHeader(&header, start.data(), start.size());
  if (ZSTD_isError(status)) return std::unexpected(patch_invalid(ZSTD_getErrorName(status)));
  if (status != 0) return std::unexpected(patch_invalid("it is cut off"));
  const int window_log = allowed_window_log(limits);
  if (header.windowSize > (std::uint64_t{1} << window_log))
    return std::unexpected(
        patch_invalid("it needs a window larger than 2^" + std::to_string(window_log) + " bytes"));
  if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && header.frameContentSize != listed_size)
    return std::unexpected(
        patch_invalid("its result is " + std::to_string(header.frameContentSize) +
                      " bytes, not the " + std::to_string(listed_size) + " listed"));
  return {};
}

// Decodes the one frame the patch holds into `output`, which it must fill exactly. Blocks.
Result<> decode_frame(ZSTD_DCtx* context, CompressedReader& patch, std::span<std::uint8_t> output,
                      const PatchLimits& limits) {
  std::array<std::uint8_t, kCompressedInputSize> input;
  // A result of no bytes still needs somewhere to point.
  std::uint8_t empty = 0;
  ZSTD_outBuffer out{output.empty() ? &empty : output.data(), output.size(), 0};
  bool frame_ended = false;
  bool first = true;
  for (;;) {
    auto count = patch(input);
    if (!count) return std::unexpected(Error{count.error().text, ErrorKind::kPatchInvalid});
    if (*count == 0) break;
    if (frame_ended) return std::unexpected(patch_invalid("bytes follow its frame"));
    // The reader fills its buffer unless the patch ends, so the first piece holds the header.
    if (first) {
      if (Result<> checked = check_frame_header({input.data(), *count}, output.size(), limits);
          !checked)
        return checked;
      first = false;
    }
    ZSTD_inBuffer in{input.data(), *count, 0};
    while (in.pos < in.size && !frame_ended) {
      const std::size_t before = in.pos + out.pos;
      const std::size_t status = ZSTD_decompressStream(context, &out, &in);
      if (ZSTD_isError(status)) return std::unexpected(frame_error(status));
      frame_ended = status == 0;
      // A full output with the frame unfinished and nothing consumed: the result goes on.
      if (!frame_ended && in.pos + out.pos == before)
        return std::unexpected(patch_invalid("its result is longer than listed"));
    }
    if (frame_ended && in.pos < in.size)
      return std::unexpected(patch_invalid("bytes follow its frame"));
  }
  if (!frame_ended) {
    // The frame's last block may still sit in the decoder with all input consumed.
    ZSTD_inBuffer in{nullptr, 0, 0};
    const std::size_t status = ZSTD_decompressStream(context, &out, &in);
    if (ZSTD_isError(status)) return std::unexpected(frame_error(status));
    if (status != 0) return std::unexpected(patch_invalid("it is cut off"));
  }
  if (out.pos != out.size)
    return std::unexpected(patch_invalid("its result is shorter than listed"));
  return {};
}

}  // namespace

Result<> apply_zstd_patch(int base, CompressedReader patch, int output, std::uint64_t listed_size,
                          const PatchLimits& limits, const ContentsCheck& check) {
  auto reference = map_base(base);
  if (!reference) return std::unexpected(reference.error());
  auto result = map_output(output, listed_size);
  if (!result) return std::unexpected(Error{result.error().text, ErrorKind::kWriteFailed});
  auto context = start_context(reference->bytes(), limits);
  if (!context) return std::unexpected(context.error());
  if (Result<> decoded = decode_frame(context->get(), patch, result->bytes(), limits); !decoded)
    return decoded;
  if (check) {
    if (Result<> checked = check(result->bytes()); !checked) return checked;
  }
  if (Result<> synced = result->sync(); !synced)
    return std::unexpected(Error{synced.error().text, ErrorKind::kWriteFailed});
  if (Result<> synced = sync_file(output); !synced)
    return std::unexpected(Error{synced.error().text, ErrorKind::kWriteFailed});
  return {};
}

}  // namespace orvalesta
