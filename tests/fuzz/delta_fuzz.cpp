// Any bytes as a runtime delta, applied to a small runtime whose listing gives each file's size and
// takes any contents: whatever the outcome, the old runtime stays as it was, nothing appears
// outside the staging folder, a failure has one of the delta's kinds, and every file written has
// its listed size.
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "archive_helper/runtime_delta.h"
#include "common/file_io.h"
#include "fuzz_check.h"

namespace fs = std::filesystem;

namespace {

// The old runtime, and the sizes the new one lists (make-seeds makes its deltas from the same).
const std::map<std::string, std::string> kOldRuntime = {
    {"bin/java", std::string(3000, 'j') + "java launcher"},
    {"lib/modules", std::string(20000, 'm') + "modules image"},
    {"lib/removed.so", "removed library"},
    {"release", "JAVA_VERSION=\"17.0.19\"\n"}};
const std::map<fs::path, std::uint64_t> kListedSizes = {
    {"bin/java", 3013}, {"lib/modules", 20013}, {"lib/added.jar", 4000}, {"release", 23}};

// dir/delta.zip is the input, dir/old the old runtime, dir/staging the new one.
class Workspace {
 public:
  Workspace() {
    orvalesta::fuzz::limit_file_sizes();
    for (const auto& [name, contents] : kOldRuntime) {
      fs::create_directories((old_runtime() / name).parent_path());
      auto file = orvalesta::create_for_writing(old_runtime() / name);
      orvalesta::fuzz::require(
          file && orvalesta::write_all(file->get(), contents.data(), contents.size()).has_value(),
          "old runtime written");
    }
  }

  fs::path delta() const { return root_ / "delta.zip"; }
  fs::path old_runtime() const { return root_ / "old"; }
  fs::path staging() const { return root_ / "staging"; }
  const fs::path& root() const { return root_.path(); }

 private:
  orvalesta::fuzz::ScratchFolder root_{"delta-fuzz"};
};

std::map<std::string, std::uintmax_t> sizes_below(const fs::path& folder) {
  std::map<std::string, std::uintmax_t> sizes;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const fs::file_status status = entry.symlink_status();
    orvalesta::fuzz::require(fs::is_regular_file(status) || fs::is_directory(status),
                             "only plain files and folders: " + entry.path().string());
    if (fs::is_regular_file(status))
      sizes[entry.path().lexically_relative(folder).string()] = entry.file_size();
  }
  return sizes;
}

const orvalesta::RuntimeListing kSizesOnly{
    [](const fs::path& relative) -> std::optional<std::uint64_t> {
      const auto found = kListedSizes.find(relative.lexically_normal());
      if (found == kListedSizes.end()) return std::nullopt;
      return found->second;
    },
    [](const fs::path&, std::span<const std::uint8_t>) -> orvalesta::Result<> { return {}; }};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Workspace work;
  static const std::map<std::string, std::uintmax_t> old_sizes = sizes_below(work.old_runtime());
  orvalesta::fuzz::write_input(work.delta(), data, size);
  auto delta = orvalesta::open_for_reading(work.delta());
  orvalesta::fuzz::require(delta.has_value(), "input opened");
  const auto written = orvalesta::apply_runtime_delta(
      std::move(*delta), work.old_runtime(), work.staging(), kSizesOnly,
      orvalesta::PatchLimits{orvalesta::kDeltaWindowLogMax});

  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(work.root()))
    names.insert(entry.path().filename());
  names.erase("staging");
  orvalesta::fuzz::require(names == std::set<std::string>{"delta.zip", "old"},
                           "nothing beside the delta, the old runtime and the staging folder");
  orvalesta::fuzz::require(sizes_below(work.old_runtime()) == old_sizes, "the old runtime stays");
  if (written) {
    const auto staged = sizes_below(work.staging());
    orvalesta::fuzz::require(staged.size() == written->size(), "every file written is named");
    for (const auto& [name, file_size] : staged)
      orvalesta::fuzz::require(kListedSizes.at(name) == file_size, "a written file has its size");
  } else {
    const orvalesta::ErrorKind kind = written.error().kind;
    orvalesta::fuzz::require(kind == orvalesta::ErrorKind::kPatchInvalid ||
                                 kind == orvalesta::ErrorKind::kBaseUnreadable ||
                                 kind == orvalesta::ErrorKind::kWriteFailed,
                             "a failure has one of the delta's kinds: " + written.error().text);
  }
  std::error_code ignored;
  fs::remove_all(work.staging(), ignored);
  return 0;
}
