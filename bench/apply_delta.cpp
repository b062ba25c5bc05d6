// Builds a runtime from the installed one and a delta as the program will, for timing it and
// measuring its memory:
//   orvalesta-apply-delta OLD_RUNTIME DELTA LISTING STAGING
// LISTING is the new runtime's, as the update server serves it (orvalesta-check-update-tree
// --runtime-listing writes it); every file is checked against it, and every file it lists must be
// written. Prints the time taken and, on Linux, the
// peak of anonymous memory (RssAnon, sampled every millisecond) and of resident memory (VmHWM).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "archive_helper/runtime_delta.h"
#include "common/console.h"
#include "common/file_io.h"
#include "loader/runtime_listing.h"

namespace {

// A field of /proc/self/status in KiB; 0 where there is none.
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

// The highest RssAnon seen while it runs.
class AnonymousPeak {
 public:
  AnonymousPeak()
      : thread_([this] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), status_kib("RssAnon"));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~AnonymousPeak() { finish(); }
  long finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_ = false;
  std::atomic<long> peak_ = 0;
  std::thread thread_;
};

int fail_with(const std::string& text) {
  orvalesta::print_line(stderr, text);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    orvalesta::print_line(stderr, "usage: orvalesta-apply-delta OLD_RUNTIME DELTA LISTING STAGING");
    return 2;
  }
  const auto text = orvalesta::read_file_up_to(argv[3], orvalesta::kFileListingSizeLimit);
  if (!text) return fail_with(std::string(argv[3]) + ": " + text.error().text);
  const auto listed = orvalesta::parse_file_listing(*text);
  if (!listed) return fail_with(std::string(argv[3]) + ": " + listed.error().text);
  auto delta = orvalesta::open_for_reading(argv[2]);
  if (!delta) return fail_with(std::string(argv[2]) + ": " + delta.error().text);

  AnonymousPeak anonymous;
  const auto start = std::chrono::steady_clock::now();
  const auto written = orvalesta::apply_runtime_delta(
      std::move(*delta), argv[1], argv[4], orvalesta::checks_of(*listed),
      orvalesta::PatchLimits{orvalesta::kDeltaWindowLogMax});
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const long anonymous_peak = anonymous.finish();
  if (!written) return fail_with(written.error().text);
  const std::set<std::filesystem::path> files(written->begin(), written->end());
  for (const orvalesta::ListingFile& file : listed->files) {
    if (!files.contains(file.path)) return fail_with(file.path + ": listed but not written");
  }
  std::printf("applied: %zu files in %.3f s; peak RssAnon %ld KiB, VmHWM %ld KiB\n",
              written->size(), took.count(), anonymous_peak, status_kib("VmHWM"));
  return 0;
}
