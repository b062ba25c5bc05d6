#include "native_code.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace orvalesta::checker {

namespace {

// ELF: e_ident's class and data bytes, then e_machine at 18 in the file's byte order.
constexpr std::size_t kElfClassAt = 4;
constexpr std::size_t kElfDataAt = 5;
constexpr std::size_t kElfMachineAt = 18;
constexpr std::uint8_t kElfClass64 = 2;
constexpr std::uint8_t kElfLittleEndian = 1;
constexpr std::uint32_t kElfMachineX86_64 = 62;
constexpr std::uint32_t kElfMachineAarch64 = 183;

// Mach-O: a thin file's cputype follows its magic in the file's (little-endian) order; a universal
// file's big-endian header counts its architectures, each with its cputype first.
constexpr std::uint32_t kMachOCpuX86_64 = 0x01000007;
constexpr std::size_t kFatHeaderBytes = 8;
constexpr std::size_t kFatArchBytes = 20;
constexpr std::size_t kFatArch64Bytes = 32;
// Java class files share the universal magic; their version makes the count 45 or more.
constexpr std::uint32_t kMaxFatArchitectures = 30;
static_assert(kFatHeaderBytes + kMaxFatArchitectures * kFatArch64Bytes <= kNativeHeadBytes);

std::uint32_t little_endian(std::span<const std::uint8_t> bytes, std::size_t at, int count) {
  std::uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[at + std::size_t(i)];
  return value;
}

std::uint32_t big_endian(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | bytes[at + i];
  return value;
}

bool starts_with(std::span<const std::uint8_t> head, std::array<std::uint8_t, 4> magic) {
  return head.size() >= magic.size() && std::equal(magic.begin(), magic.end(), head.begin());
}

NativeCode read_elf(std::span<const std::uint8_t> head) {
  NativeCode code{.format = NativeCode::Format::kElf, .processors = {}};
  // Both platforms' processors are 64-bit and little-endian; anything else runs on neither.
  if (head.size() < kElfMachineAt + 2 || head[kElfClassAt] != kElfClass64 ||
      head[kElfDataAt] != kElfLittleEndian)
    return code;
  code.processors.push_back(little_endian(head, kElfMachineAt, 2));
  return code;
}

NativeCode read_universal(std::span<const std::uint8_t> head, std::size_t arch_bytes) {
  NativeCode code{.format = NativeCode::Format::kMachO, .processors = {}};
  if (head.size() < kFatHeaderBytes) return code;
  const std::uint32_t count = big_endian(head, 4);
  if (count > kMaxFatArchitectures) return NativeCode{};
  for (std::size_t at = kFatHeaderBytes, index = 0; index < count && at + arch_bytes <= head.size();
       ++index, at += arch_bytes)
    code.processors.push_back(big_endian(head, at));
  return code;
}

}  // namespace

NativeCode read_native_code(std::span<const std::uint8_t> head) {
  if (head.size() >= 2 && head[0] == '#' && head[1] == '!')
    return {.format = NativeCode::Format::kScript, .processors = {}};
  if (starts_with(head, {0x7F, 'E', 'L', 'F'})) return read_elf(head);
  if (starts_with(head, {0xCA, 0xFE, 0xBA, 0xBE})) return read_universal(head, kFatArchBytes);
  if (starts_with(head, {0xCA, 0xFE, 0xBA, 0xBF})) return read_universal(head, kFatArch64Bytes);
  // 64-bit and 32-bit thin files.
  if (starts_with(head, {0xCF, 0xFA, 0xED, 0xFE}) || starts_with(head, {0xCE, 0xFA, 0xED, 0xFE})) {
    NativeCode code{.format = NativeCode::Format::kMachO, .processors = {}};
    if (head.size() >= 8) code.processors.push_back(little_endian(head, 4, 4));
    return code;
  }
  return {};
}

std::optional<std::string> platform_mismatch(const NativeCode& code, RuntimePlatform platform,
                                             std::string_view kind) {
  if (code.format == NativeCode::Format::kScript) return std::nullopt;
  const bool macos = platform == RuntimePlatform::macos_x64;
  if (code.format != (macos ? NativeCode::Format::kMachO : NativeCode::Format::kElf))
    return "is no " + std::string(macos ? "macOS " : "Linux ") + std::string(kind);
  const std::uint32_t wanted = macos                                    ? kMachOCpuX86_64
                               : platform == RuntimePlatform::linux_x64 ? kElfMachineX86_64
                                                                        : kElfMachineAarch64;
  if (std::ranges::find(code.processors, wanted) == code.processors.end())
    return std::string("is built for another processor");
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> read_head(const std::filesystem::path& file) {
  std::FILE* opened = std::fopen(file.c_str(), "rb");
  if (opened == nullptr) return std::nullopt;
  std::vector<std::uint8_t> head(kNativeHeadBytes);
  head.resize(std::fread(head.data(), 1, head.size(), opened));
  std::fclose(opened);
  return head;
}

}  // namespace orvalesta::checker
