#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bridge.h"
#include "console.h"
#include "error.h"
#include "loader.h"
#include "seasonal_theme.h"

namespace orvalesta {
namespace {

constexpr const char* kTitle = "Orvalesta Launcher";

// Qt ends the process with abort() on a fatal message, for instance when no display can be
// reached. Report it as a start-up failure instead.
void report_fatal_qt_messages(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type != QtFatalMsg) {
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    return;
  }
  print_line(stderr, "Error: " + message.toStdString());
  std::fflush(stdout);
  std::_Exit(1);
}

void worker_main(WindowHandle handle) {
  Result<> outcome = run_loader(handle);
  if (outcome || outcome.error().already_reported) return;
  print_line(stdout, "Error: " + outcome.error().text);
  post_failure(handle, std::move(outcome.error().text));
}

// Closing the window ends the program at once: the worker is neither told nor waited for, and a
// launcher that is already running keeps running.
class CloseEndsProcess : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close) {
      std::fflush(stdout);
      std::_Exit(0);
    }
    return QObject::eventFilter(watched, event);
  }
};

Result<std::unique_ptr<QObject>> create_main_window(QQmlEngine& engine) {
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/ui/app.qml")));
  std::unique_ptr<QObject> window(component.create());
  if (!window) return fail(component.errorString().trimmed().toStdString());
  return window;
}

void keep_only_close_and_minimise(QQuickWindow& window) {
  window.setFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                  Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                  Qt::WindowCloseButtonHint);
}

Result<> run(int argc, char** argv) {
  QGuiApplication application(argc, argv);
  QQmlEngine engine;

  Result<std::unique_ptr<QObject>> created = create_main_window(engine);
  if (!created) return std::unexpected(created.error());
  QObject& main_window = **created;
  main_window.setProperty("title_text", QString::fromUtf8(kTitle));
  main_window.setProperty("status_text", QStringLiteral("Initializing..."));
  main_window.setProperty("status_is_error", false);
  main_window.setProperty("seasonal_theme", seasonal_theme_for_today());

  auto* window = qobject_cast<QQuickWindow*>(&main_window);
  if (window == nullptr) return fail("the main window component is not a window");
  keep_only_close_and_minimise(*window);
  CloseEndsProcess close_handler;
  window->installEventFilter(&close_handler);
  // The worker's last step hides the window; with nothing left to show, the program is done.
  QObject::connect(window, &QWindow::visibleChanged, [](bool visible) {
    if (!visible) QCoreApplication::quit();
  });

  std::thread worker(worker_main, WindowHandle(window));
  window->show();
  const int loop_status = QGuiApplication::exec();
  window->hide();
  if (loop_status != 0) {
    worker.detach();
    return fail("the event loop ended with status " + std::to_string(loop_status));
  }
  worker.join();
  return {};
}

}  // namespace
}  // namespace orvalesta

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Whoever reads our output through a pipe must see each line as it is written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  qInstallMessageHandler(orvalesta::report_fatal_qt_messages);

  orvalesta::Result<> outcome = orvalesta::run(argc, argv);
  if (!outcome) {
    orvalesta::print_line(stderr, "Error: " + outcome.error().text);
    std::fflush(stdout);
    std::_Exit(1);
  }
  std::fflush(stdout);
  return 0;
}
