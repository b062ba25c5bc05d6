#include "report.h"

#include <array>
#include <cstdio>
#include <map>

#include "archive_helper/decoders.h"
#include "common/console.h"
#include "utils/utils.h"

namespace orvalesta::checker {

namespace {

std::string seconds_at(std::uintmax_t bytes, double megabits_per_second) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f s",
                double(bytes) * 8.0 / (megabits_per_second * 1e6));
  return text.data();
}

bool is_folder_entry(const ArchiveListingEntry& entry) {
  return entry.name.ends_with('/') || entry.name.ends_with('\\');
}

// The methods of the files, "zstd" or "deflate (12), stored (3)"; folders are always stored.
std::string describe_methods(const ArchiveListing& listing) {
  std::map<std::uint16_t, std::size_t> files_by_method;
  for (const ArchiveListingEntry& entry : listing)
    if (!is_folder_entry(entry)) ++files_by_method[entry.method];
  std::string text;
  for (const auto& [method, count] : files_by_method) {
    if (!text.empty()) text += ", ";
    text += std::string(zip_method_name(method));
    if (files_by_method.size() > 1) text += " (" + std::to_string(count) + ")";
  }
  return text.empty() ? "no files" : text;
}

std::uint64_t unpacked_bytes(const ArchiveListing& listing) {
  std::uint64_t total = 0;
  for (const ArchiveListingEntry& entry : listing) total += entry.size;
  return total;
}

}  // namespace

void Report::line(const std::string& text) {
  print_line(stdout, text);
}

void Report::problem(const std::string& subject, const std::string& text) {
  ++problems_;
  print_line(stdout, subject + ": error: " + text);
}

int Report::finish() {
  if (problems_ == 0) {
    line("no problems");
    return 0;
  }
  line(std::to_string(problems_) + (problems_ == 1 ? " problem" : " problems") +
       ": players would see the errors above");
  return 1;
}

std::string describe_archive_file(std::uintmax_t bytes, const ArchiveListing& listing) {
  return std::to_string(bytes) + " bytes (" + format_megabytes(double(bytes)) + " MiB), " +
         describe_methods(listing) + ", " + std::to_string(listing.size()) +
         (listing.size() == 1 ? " entry, " : " entries, ") +
         std::to_string(unpacked_bytes(listing)) + " bytes unpacked, " + describe_wait(bytes);
}

std::string describe_wait(std::uintmax_t bytes) {
  return "a player waits " + seconds_at(bytes, 25) + " at 25 Mbit/s, " + seconds_at(bytes, 100) +
         " at 100 Mbit/s";
}

}  // namespace orvalesta::checker
