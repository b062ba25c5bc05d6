// The ThreadSanitizer suppressions for uninstrumented Qt must not hide a race of our own whose
// stack runs through Qt Core, as the stack of every task on the UI thread does, nor one in the
// bridge's posting path, whose hand-over to the UI thread is annotated rather than suppressed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace orvalesta {
namespace {

struct PlantedRace {
  std::string name;
  std::string probe_argument;
  // Where the report must show the race to run: the probe's own function, or the bridge's task.
  std::string shown_in;
  friend void PrintTo(const PlantedRace& race, std::ostream* out) { *out << race.name; }
};

class ThreadSanitizerSuppressions : public ::testing::TestWithParam<PlantedRace> {};

TEST_P(ThreadSanitizerSuppressions, LeaveARaceOfOursInsideTheEventLoopReported) {
#if !defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "only a ThreadSanitizer build reports races";
#endif
  test::TempDir dir;
  test::ChildProcess probe(
      {ORVALESTA_RACE_PROBE, GetParam().probe_argument},
      {{"TSAN_OPTIONS", "suppressions=" ORVALESTA_TSAN_SUPPRESSIONS " exitcode=66"}},
      {.standard_output = dir / "stdout", .standard_error = dir / "stderr"});
  const std::optional<int> status = probe.wait_for_exit(std::chrono::seconds(60));
  const std::string report = test::read_file(dir / "stderr");
  EXPECT_TRUE(test::exited_with(status, 66)) << test::describe(status) << "\n" << report;
  EXPECT_NE(report.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << report;
  EXPECT_NE(report.find("race_probe.cpp"), std::string::npos) << report;
  EXPECT_NE(report.find(GetParam().shown_in), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(
    PlantedRaces, ThreadSanitizerSuppressions,
    ::testing::Values(PlantedRace{"PostedWithInvokeMethod", "event-loop", "race_in_the_event_loop"},
                      PlantedRace{"PostedThroughTheBridge", "bridge", "src/main/bridge.cpp"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvalesta
