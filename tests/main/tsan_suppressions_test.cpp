// The ThreadSanitizer suppressions for uninstrumented Qt must not hide a race of our own whose
// stack runs through Qt Core, as the stack of every task on the UI thread does.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace orvalesta {
namespace {

TEST(ThreadSanitizerSuppressions, LeaveARaceOfOursInsideTheEventLoopReported) {
#if !defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "only a ThreadSanitizer build reports races";
#endif
  test::TempDir dir;
  test::ChildProcess probe(
      {ORVALESTA_RACE_PROBE},
      {{"TSAN_OPTIONS", "suppressions=" ORVALESTA_TSAN_SUPPRESSIONS " exitcode=66"}},
      {.standard_output = dir / "stdout", .standard_error = dir / "stderr"});
  const std::optional<int> status = probe.wait_for_exit(std::chrono::seconds(60));
  const std::string report = test::read_file(dir / "stderr");
  EXPECT_TRUE(test::exited_with(status, 66)) << test::describe(status) << "\n" << report;
  EXPECT_NE(report.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << report;
  EXPECT_NE(report.find("race_probe.cpp"), std::string::npos) << report;
}

}  // namespace
}  // namespace orvalesta
