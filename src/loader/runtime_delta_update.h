#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "loader/update_manifest.h"
#include "main/bridge.h"
#include "utils/utils.h"

namespace orvalesta {

// One delta of a chain, as the manifest lists it.
struct RuntimeDeltaStep {
  std::int64_t from = 0;
  std::int64_t to = 0;
  const ListedFile* delta = nullptr;
};

// The smallest chain of deltas that the manifest lists for the platform from the installed runtime
// version to the wanted one, each delta with the listings of both versions it joins: at most
// kLongestRuntimeDeltaChain of them, and smaller in all (listings included) than `full_size`, the
// full runtime's download. Nothing when there is no such chain.
std::optional<std::vector<RuntimeDeltaStep>> choose_runtime_delta_chain(
    const UpdateManifest& manifest, std::string_view platform, std::int64_t installed,
    std::int64_t wanted, std::uint64_t full_size);

// What an update from deltas works on and for.
struct RuntimeDeltaUpdate {
  const std::string& server_url;
  HttpClient& client;
  const UpdateManifest& manifest;
  const WindowHandle& handle;
  std::filesystem::path project_folder;
  std::filesystem::path runtime_folder;
  std::string_view platform;
  // The version ".hash" records for the runtime folder, whose java is there.
  std::int64_t installed = 0;
  std::int64_t wanted = 0;
  // Both runtime archives, as the manifest lists them.
  std::uint64_t full_size = 0;
};

enum class RuntimeDeltaOutcome { kNotOffered, kInstalled };

// Brings the runtime to the wanted version through the chain of deltas the manifest offers from
// the installed one: each delta downloaded (continuing what an earlier run kept of it), the
// installed files it patches checked against the installed release's listing while it downloads,
// the new runtime built beside the old one and checked against its own listing, then put in the
// old one's place and recorded. The old runtime stays whole until the new one is. An error leaves
// nothing that the attempt made, and the runtime folder either as it was or no longer recorded:
// the caller then installs the full runtime. Blocks.
Result<RuntimeDeltaOutcome> update_runtime_by_delta(const RuntimeDeltaUpdate& update);

}  // namespace orvalesta
