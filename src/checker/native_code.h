#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "loader/server_layout.h"

namespace orvalesta::checker {

// What a file's first bytes say about the machine code in it.
struct NativeCode {
  enum class Format {
    kScript,  // "#!": runs anywhere its interpreter does
    kElf,     // Linux's programs and libraries
    kMachO,   // macOS's, thin or universal
    kOther,
  };
  Format format = Format::kOther;
  // The processors it holds code for: an ELF or thin Mach-O file's one, each of a universal one.
  std::vector<std::uint32_t> processors;
};

// How many bytes read_native_code needs at most: the headers and a universal file's table.
constexpr std::size_t kNativeHeadBytes = 1024;

NativeCode read_native_code(std::span<const std::uint8_t> head);

// Why the file cannot run on `platform`, as "is no Linux library" or "is built for another
// processor", after the file's name; nothing when it can. `kind` is "program" or "library".
std::optional<std::string> platform_mismatch(const NativeCode& code, RuntimePlatform platform,
                                             std::string_view kind);

// The first kNativeHeadBytes of the file (fewer when it is shorter); nothing when unreadable.
std::optional<std::vector<std::uint8_t>> read_head(const std::filesystem::path& file);

}  // namespace orvalesta::checker
