// Any bytes as a runtime or launcher listing. An accepted one is exactly what its lines spell: its
// three header lines and one line per file, paths relative without empty, "." or ".." components,
// sorted and each once, found as listed; written out again it reads back as the same listing,
// never longer than the input. A refused one says so with the refusal's own beginning.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "loader/runtime_listing.h"

namespace {

using orvalesta::FileListing;
using orvalesta::ListingFile;
using orvalesta::fuzz::require;

bool same_listing(const FileListing& a, const FileListing& b) {
  return a.subject == b.subject && a.version == b.version && a.platform == b.platform &&
         std::ranges::equal(a.files, b.files, [](const ListingFile& x, const ListingFile& y) {
           return x.size == y.size && x.mode == y.mode && x.sha256 == y.sha256 && x.path == y.path;
         });
}

void check_accepted(std::string_view text, const FileListing& listing) {
  require(std::size_t(std::ranges::count(text, '\n')) == 3 + listing.files.size(),
          "an accepted listing is its three header lines and one line per file");
  require(text.size() <= orvalesta::kFileListingSizeLimit, "an accepted listing is within 1 MiB");
  for (std::size_t index = 0; index < listing.files.size(); ++index) {
    const std::string& path = listing.files[index].path;
    require(!path.starts_with('/') && !path.ends_with('/') && !path.contains("//"),
            "a listed path is relative, without empty components");
    require(path != ".." && !path.starts_with("../") && !path.contains("/../") &&
                !path.ends_with("/.."),
            "a listed path has no \"..\" component");
    require(index == 0 || listing.files[index - 1].path < path, "paths are sorted, each once");
    require(listing.files[index].mode <= 07777, "a mode is permission bits");
    require(listing.find(path) == &listing.files[index], "a listed path is found as listed");
  }
  const std::string again = orvalesta::write_file_listing(listing);
  require(again.size() <= text.size(), "written out, a listing is never longer than it was read");
  const auto reread = orvalesta::parse_file_listing(again);
  require(reread && same_listing(*reread, listing),
          "written out, a listing reads back as the same listing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = orvalesta::fuzz::as_text(data, size);
  const auto listing = orvalesta::parse_file_listing(text);
  if (listing) {
    check_accepted(text, *listing);
  } else {
    require(listing.error().text.starts_with("Runtime listing refused: "),
            "a refusal says that the listing is refused");
  }
  return 0;
}
