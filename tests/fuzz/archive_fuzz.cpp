// Any bytes as a ZIP archive, unpacked into a fresh folder that holds two symbolic links to a
// watched sibling folder: whatever the outcome, nothing may appear outside the destination, not
// even through those links, and nothing but plain files and folders is created inside it.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "archive_helper/archive_helper.h"
#include "common/file_io.h"
#include "fuzz_check.h"

namespace fs = std::filesystem;

namespace {

// dir/input.zip is the archive, dir/dest the destination, dir/outside a watched sibling.
class Workspace {
 public:
  Workspace() {
    fs::create_directory(outside());
    orvalesta::fuzz::limit_file_sizes();
  }

  // Links an earlier run could have left in the destination, leading out of it.
  void plant_links() const {
    fs::create_directory_symlink("../outside", destination() / "link");
    fs::create_symlink("../outside/file", destination() / "file-link");
  }

  fs::path archive() const { return root_ / "input.zip"; }
  fs::path destination() const { return root_ / "dest"; }
  fs::path outside() const { return root_ / "outside"; }
  const fs::path& root() const { return root_.path(); }

 private:
  orvalesta::fuzz::ScratchFolder root_{"archive-fuzz"};
};

void check_nothing_escaped(const Workspace& work) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(work.root()))
    names.insert(entry.path().filename());
  orvalesta::fuzz::require(
      names == std::set<std::string>{"dest", "input.zip", "outside"},
      "only the archive, the destination and the sibling in the scratch folder");
  orvalesta::fuzz::require(fs::is_empty(work.outside()), "the sibling folder stays empty");
  const std::set<fs::path> links{work.destination() / "link", work.destination() / "file-link"};
  for (const auto& entry : fs::recursive_directory_iterator(work.destination())) {
    const fs::file_status status = entry.symlink_status();
    orvalesta::fuzz::require(
        fs::is_regular_file(status) || fs::is_directory(status) ||
            (fs::is_symlink(status) && links.contains(entry.path())),
        "only plain files and folders below the destination: " + entry.path().string());
  }
  for (const fs::path& link : links)
    orvalesta::fuzz::require(fs::is_symlink(fs::symlink_status(link)), "the planted links stay");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Workspace work;
  orvalesta::fuzz::write_input(work.archive(), data, size);
  fs::create_directory(work.destination());
  work.plant_links();
  auto archive = orvalesta::open_for_reading(work.archive());
  orvalesta::fuzz::require(archive.has_value(), "input opened");
  (void)orvalesta::extract_archive(std::move(*archive), work.destination());
  check_nothing_escaped(work);
  fs::remove_all(work.destination());
  return 0;
}
