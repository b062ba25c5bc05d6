#pragma once

#include <zip.h>

#include <memory>

#include "archive_helper/entry_decoder.h"
#include "common/error.h"
#include "common/file_io.h"

namespace orvalesta {

// The ZIP reader as extraction uses it, for the other readers of ZIP containers in this module.

struct ZipArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipArchiveCloser>;

struct ZipEntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using ZipEntry = std::unique_ptr<zip_file_t, ZipEntryCloser>;

// Takes over the open archive.
Result<ZipArchive> open_zip(UniqueFd archive);

Result<zip_stat_t> entry_stat(zip_t* archive, zip_uint64_t index);

// The entry's bytes as the reader hands them out; the entry must outlive the reader.
CompressedReader entry_reader(zip_file_t* entry);

// Refuses an archive with two entries that name the same file.
Result<> refuse_repeated_names(zip_t* archive);

}  // namespace orvalesta
