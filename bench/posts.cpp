// What a progress post costs: the real window, shown offscreen, receives as many status texts as
// a fresh install posts, sent from another thread as the download does.
//   QT_QPA_PLATFORM=offscreen orvalesta-posts [COUNT]
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickWindow>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "main/bridge.h"
#include "window/main_window.h"

namespace {

// CPU time used by the calling thread alone, in milliseconds: 2 s and 500000000 ns give 2500. Only
// the difference of two calls on the same thread means anything, so each thread takes its own
// start and end.
double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::stoi(argv[1]) : 14000;
  QGuiApplication application(argc, argv);
  QQmlEngine engine;
  auto created = orvalesta::create_main_window(engine);
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().text.c_str());
    return 1;
  }
  QQuickWindow& window = **created;
  window.setProperty("title_text", QStringLiteral("Orvalesta Launcher"));
  // exec() below returns through this handler: once the window is no longer visible, the event
  // loop quits.
  QObject::connect(&window, &QWindow::visibleChanged, [](bool visible) {
    if (!visible) QCoreApplication::quit();
  });
  window.show();

  double worker_ms = 0;
  // The handle is built here, before the thread starts; count and worker_ms are captured by
  // reference, so main must outlive the worker.
  std::thread worker([&, handle = orvalesta::WindowHandle(&window)] {
    const double start = thread_cpu_ms();
    for (int i = 1; i <= count; ++i) {
      char number[32];
      // Each step adds 8 KiB, shown in MiB: post 128 reads 1.00, while posts 2 and 3 both read
      // 0.02.
      std::snprintf(number, sizeof number, "%.2f", i * 8192.0 / 1048576.0);
      orvalesta::post_status(handle,
                             "Загрузка JRE 17 (x86_x64): Скачано " + std::string(number) + " МБ");
    }
    // Taken before the hide request, so that only the status posts are counted.
    worker_ms = thread_cpu_ms() - start;
    orvalesta::post_hide_window(handle);
  });
  const auto wall_start = std::chrono::steady_clock::now();
  // CPU time leaves out the loop's idle waits, which the wall time includes.
  const double ui_start = thread_cpu_ms();
  QGuiApplication::exec();
  const double ui_ms = thread_cpu_ms() - ui_start;
  const double wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start)
          .count();
  // Joining first makes worker_ms final before it is read.
  worker.join();
  std::printf(
      "%d posts: UI thread %.1f ms CPU (%.2f us each), worker %.1f ms (%.2f us each), "
      "wall %.1f ms\n",
      count, ui_ms, ui_ms * 1e3 / count, worker_ms, worker_ms * 1e3 / count, wall_ms);
  return 0;
}
