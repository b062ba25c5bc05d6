#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "loader/partial_download.h"
#include "loader/update_manifest.h"
#include "main/bridge.h"
#include "utils/utils.h"

namespace orvalesta {

// One served file to fetch, continuing what an earlier run kept of it.
struct ServedFileFetch {
  std::string url;
  std::string_view display_name;
  // What vouches for the file, with a manifest; nullptr without one.
  const ListedFile* listed;
  PartialDownloadFiles partial;
  // Where the whole file goes.
  std::filesystem::path target;
  // Whether the whole file must be on the disk before it counts (a state file will vouch for it).
  bool synced;
  // Put in front of the download's own errors.
  std::string_view download_error_prefix;
  const WindowHandle& handle;
  // The run's, which every request goes through.
  HttpClient& client;
};

// What one attempt does with the file besides saving it. `start` gives what sees every byte of
// the file in order (kept bytes first, read back from the disk, then the network's); `finish`
// checks the whole file once it is at its target, told whether it continued kept bytes.
struct FileConsumer {
  std::function<DownloadCheck()> start;
  std::function<Result<>(bool continued)> finish;
};

// Fetches the file into its target, which is created empty first, continuing the bytes kept of
// it. A download that fails leaves no target; what it fetched stays kept when it can be bound to
// the file. When the server will not continue the kept bytes, or the file they make up fails a
// check (its listed size or hash, or `finish`), they are dropped and the file is fetched whole
// once more in the same run, before any error is shown. Blocks.
Result<> fetch_served_file(const ServedFileFetch& fetch, const FileConsumer& consumer);

}  // namespace orvalesta
