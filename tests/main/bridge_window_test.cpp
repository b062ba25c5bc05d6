// The bridge driving the real window, built from ui/app.qml, on the offscreen platform: the
// properties the bridge writes are the window's own, and a posted hide ends a real event loop.
#include <gtest/gtest.h>

#include <QColor>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <string>
#include <thread>

#include "main/bridge.h"
#include "window/main_window.h"

namespace orvalesta {
namespace {

class BridgeWithTheRealWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<MainWindowInstance> created = create_main_window(engine_);
    ASSERT_TRUE(created) << created.error().text;
    window = std::move(*created);
    status = window->findChild<QQuickItem*>("status_label");
    ASSERT_NE(status, nullptr);
    window->setProperty("title_text", "Orvalesta Launcher");
    window->setProperty("status_text", "Initializing...");
    window->show();
  }

  // Posts from a thread of its own, as the worker does, and waits until it has posted everything.
  template <class Posts>
  void post_from_worker(Posts posts) {
    std::thread worker([handle = WindowHandle(window.get()), posts] { posts(handle); });
    worker.join();
  }

  QString shown_status() const { return status->property("text").toString(); }
  QColor status_colour() const { return status->property("color").value<QColor>(); }

 private:
  QQmlEngine engine_;

 protected:
  MainWindowInstance window;
  QQuickItem* status = nullptr;
};

TEST_F(BridgeWithTheRealWindow, StatusAndFailureReachTheStatusLine) {
  post_from_worker([](const WindowHandle& handle) { post_status(handle, "Загрузка 0.01 МБ"); });
  QCoreApplication::processEvents();
  EXPECT_EQ(shown_status(), QString::fromUtf8("Загрузка 0.01 МБ"));
  EXPECT_EQ(status_colour(), QColor(0xff, 0xff, 0xff));

  post_from_worker([](const WindowHandle& handle) {
    post_status(handle, "Checking for updates...");
    post_failure(handle, "Cant fetch version");
  });
  QCoreApplication::processEvents();
  EXPECT_EQ(shown_status(), "Cant fetch version");
  EXPECT_EQ(status_colour(), QColor(0xff, 0x00, 0x00));
  EXPECT_TRUE(window->isVisible());
}

TEST_F(BridgeWithTheRealWindow, PostedHideEndsTheEventLoop) {
  // As at start-up: once the program's only window is hidden, the program is done.
  QObject::connect(window.get(), &QWindow::visibleChanged, [](bool visible) {
    if (!visible) QCoreApplication::quit();
  });
  // Only a broken hide lets this end the loop, with another status.
  QTimer::singleShot(10000, [] { QCoreApplication::exit(1); });
  post_from_worker([](const WindowHandle& handle) {
    post_status(handle, "Starting...");
    post_hide_window(handle);
  });
  EXPECT_EQ(QGuiApplication::exec(), 0);
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(shown_status(), "Starting...");
}

}  // namespace
}  // namespace orvalesta
