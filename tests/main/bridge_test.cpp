#include "main/bridge.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "qt_app.h"
#include "recording_window.h"

namespace orvalesta {
namespace {

using test::RecordingWindow;

class BridgeTest : public ::testing::Test {
 protected:
  test::CoreApp app;
  RecordingWindow window;
  WindowHandle handle{&window};
};

TEST_F(BridgeTest, PostsFromAnotherThreadRunInOrderOnTheUiThread) {
  constexpr int kPosts = 2000;
  std::thread worker([handle = handle] {
    for (int i = 0; i < kPosts; ++i) post_status(handle, std::to_string(i));
  });
  worker.join();
  EXPECT_TRUE(window.texts.isEmpty()) << "tasks must wait for the UI thread's event loop";
  app.run_posted_tasks();
  ASSERT_EQ(window.texts.size(), kPosts);
  for (int i = 0; i < kPosts; ++i) EXPECT_EQ(window.texts[i], QString::number(i));
}

TEST_F(BridgeTest, TextIsCopiedBeforePostReturns) {
  std::string text = "Загрузка";
  post_status(handle, text);
  text.assign("overwritten");
  app.run_posted_tasks();
  EXPECT_EQ(window.status_text(), QString::fromUtf8("Загрузка"));
}

TEST_F(BridgeTest, EmptyTextIsAValidStatus) {
  post_status(handle, "before");
  post_status(handle, "");
  app.run_posted_tasks();
  EXPECT_EQ(window.texts, QStringList({"before", ""}));
}

TEST_F(BridgeTest, FailureSetsTextAndRedFlagTogetherAndStaysRed) {
  post_status(handle, "working");
  post_failure(handle, "Cant fetch version");
  app.run_posted_tasks();
  EXPECT_EQ(window.status_text(), "Cant fetch version");
  EXPECT_TRUE(window.status_is_error);
  post_status(handle, "later");
  app.run_posted_tasks();
  EXPECT_TRUE(window.status_is_error);
}

// That the hide then ends a real event loop is seen with the real window, in bridge_window_test.
TEST_F(BridgeTest, HideTaskHidesTheWindowOnTheUiThread) {
  std::thread worker([handle = handle] { post_hide_window(handle); });
  worker.join();
  EXPECT_TRUE(window.visible) << "tasks must wait for the UI thread's event loop";
  app.run_posted_tasks();
  EXPECT_FALSE(window.visible);
}

TEST_F(BridgeTest, UpgradeGivesTheWindowOnlyOnTheUiThread) {
  EXPECT_EQ(handle.upgrade(), &window);
  QObject* seen_elsewhere = &window;
  std::thread([&] { seen_elsewhere = handle.upgrade(); }).join();
  EXPECT_EQ(seen_elsewhere, nullptr);
}

TEST_F(BridgeTest, TasksForAWindowThatIsGoneDoNothing) {
  auto doomed = std::make_unique<RecordingWindow>();
  WindowHandle doomed_handle(doomed.get());
  post_status(doomed_handle, "never shown");
  post_failure(doomed_handle, "never shown");
  post_hide_window(doomed_handle);
  doomed.reset();
  app.run_posted_tasks();
  EXPECT_EQ(doomed_handle.upgrade(), nullptr);
}

TEST(BridgeWithoutApplication, PostsAreDroppedSilently) {
  RecordingWindow window;
  WindowHandle handle(&window);
  post_status(handle, "dropped");
  post_failure(handle, "dropped");
  post_hide_window(handle);
  EXPECT_TRUE(window.texts.isEmpty());
  EXPECT_FALSE(window.status_is_error);
}

}  // namespace
}  // namespace orvalesta
