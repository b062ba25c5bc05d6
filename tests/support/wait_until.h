#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace orvalesta::test {

// Polls `condition` every few milliseconds until it holds; false when `limit` passes first. The
// limit only keeps a broken program from hanging the suite; nothing measures speed with it.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace orvalesta::test
