// Runs start_launcher in a process of its own, so that a test chooses this process's arguments
// and standard streams. Usage:
//   loader_launch_probe RESULT_FILE JAVA JAR MINIMUM_MS [ARGUMENT...]
// RESULT_FILE receives "ok", the error text, or "reported: " and the message when the relays broke
// off (said where it happened).
#include <chrono>
#include <fstream>
#include <string>

#include "common/console.h"
#include "loader/launch.h"

int main(int argc, char** argv) {
  using namespace orvalesta;
  if (argc < 5) return 2;
  set_up_standard_streams();
  const LaunchSettings settings{std::chrono::milliseconds(std::stoll(argv[4]))};
  const Result<LaunchEnd> outcome = start_launcher(argv[2], argv[3], WindowHandle(), settings);
  std::ofstream result(argv[1], std::ios::binary | std::ios::trunc);
  if (!outcome)
    result << outcome.error().text;
  else if (outcome->kind == LaunchEnd::Kind::kRelayBroken)
    result << "reported: " << outcome->message;
  else
    result << "ok";
  return result ? 0 : 1;
}
