// Any bytes as a ZIP archive that arrives in pieces, unpacked while it arrives and, apart, from the
// whole file: the two must end with the same outcome and the same files, whether what was streamed
// was kept or dropped, and the staging folder must be gone.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "archive_helper/archive_helper.h"
#include "archive_helper/streaming_extractor.h"
#include "common/file_io.h"
#include "fuzz_check.h"

namespace fs = std::filesystem;

namespace {

class Workspace {
 public:
  Workspace() { orvalesta::fuzz::limit_file_sizes(); }

  fs::path archive() const { return root_ / "input.zip"; }
  fs::path staging() const { return root_ / "staging"; }
  fs::path streamed() const { return root_ / "streamed"; }
  fs::path whole() const { return root_ / "whole"; }

 private:
  orvalesta::fuzz::ScratchFolder root_{"stream-fuzz"};
};

// Every file and folder below `folder`, files with their contents.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  if (!fs::exists(folder)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string relative = entry.path().lexically_relative(folder).string();
    if (entry.is_directory()) {
      tree[relative + "/"] = "";
      continue;
    }
    auto file = orvalesta::open_for_reading(entry.path());
    orvalesta::fuzz::require(file.has_value(), "an unpacked file can be read");
    std::string contents;
    std::array<char, 1 << 16> buffer;
    const auto read =
        orvalesta::read_to_end(file->get(), buffer, [&contents](std::string_view piece) {
          contents.append(piece);
          return true;
        });
    orvalesta::fuzz::require(read.has_value(), "an unpacked file is read");
    tree[relative] = contents;
  }
  return tree;
}

orvalesta::Result<orvalesta::Unpacked> stream(const Workspace& work, const std::uint8_t* data,
                                              std::size_t size) {
  orvalesta::StreamingExtractor extractor(work.staging());
  for (std::size_t at = 0, piece = 1; at < size; at += piece, piece = piece * 3 + 7)
    extractor.feed({data + at, std::min(piece, size - at)});
  auto archive = orvalesta::open_for_reading(work.archive());
  orvalesta::fuzz::require(archive.has_value(), "input opened");
  return extractor.finish(std::move(*archive), work.streamed());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Workspace work;
  orvalesta::fuzz::write_input(work.archive(), data, size);
  const auto streamed = stream(work, data, size);
  auto archive = orvalesta::open_for_reading(work.archive());
  orvalesta::fuzz::require(archive.has_value(), "input opened");
  const orvalesta::Result<> whole = orvalesta::extract_archive(std::move(*archive), work.whole());

  orvalesta::fuzz::require(streamed.has_value() == whole.has_value(), "the same outcome");
  if (!whole)
    orvalesta::fuzz::require(streamed.error().text == whole.error().text, "the same error");
  orvalesta::fuzz::require(tree_of(work.streamed()) == tree_of(work.whole()), "the same files");
  orvalesta::fuzz::require(!fs::exists(work.staging()), "the staging folder is gone");
  fs::remove_all(work.streamed());
  fs::remove_all(work.whole());
  return 0;
}
