#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickWindow>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "common/console.h"
#include "common/error.h"
#include "lang_manager/lang_manager.h"
#include "loader/loader.h"
#include "main/bridge.h"
#include "window/main_window.h"
#include "window/seasonal_theme.h"

namespace orvalesta {
namespace {

constexpr const char* kTitle = "Orvalesta Launcher";

QString first_sentence(const QString& text) {
  QString line = text.section(QLatin1Char('\n'), 0, 0).trimmed();
  const qsizetype end = line.indexOf(QLatin1String(". "));
  return end < 0 ? line : line.left(end + 1);
}

// Qt ends the process with abort() on a fatal message, for instance when no display can be
// reached. Report it as a start-up failure instead, with the message's first sentence: the rest of
// Qt's text (reinstalling, the list of plugins) does not help the user, and the reason itself, such
// as "could not connect to display", has already been printed as a warning just before.
void report_fatal_qt_messages(QtMsgType type, const QMessageLogContext& context,
                              const QString& message) {
  if (type != QtFatalMsg) {
    print_line(stderr, qFormatLogMessage(type, context, message).toStdString());
    return;
  }
  print_line(stderr, "Error: " + first_sentence(message).toStdString());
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

void keep_only_close_and_minimise(QQuickWindow& window) {
  window.setFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                  Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                  Qt::WindowCloseButtonHint);
}

Result<std::thread> start_worker(WindowHandle handle) {
  try {
    return std::thread(worker_main, std::move(handle));
  } catch (const std::system_error& error) {
    return fail(std::string("the worker thread could not be started: ") + error.what());
  }
}

Result<> run(int argc, char** argv) {
  QGuiApplication application(argc, argv);
  QQmlEngine engine;

  Result<MainWindowInstance> created = create_main_window(engine);
  if (!created) return std::unexpected(created.error());
  QQuickWindow& main_window = **created;
  main_window.setProperty("title_text", QString::fromUtf8(kTitle));
  main_window.setProperty("status_text", QString::fromStdString(translate("init")));
  main_window.setProperty("status_is_error", false);
  main_window.setProperty("seasonal_theme", seasonal_theme_for_today());

  main_window.create();
  if (main_window.handle() == nullptr) return fail("the native window could not be created");
  keep_only_close_and_minimise(main_window);
  CloseEndsProcess close_handler;
  main_window.installEventFilter(&close_handler);
  // The worker's last step hides the window; with nothing left to show, the program is done.
  QObject::connect(&main_window, &QWindow::visibleChanged, [](bool visible) {
    if (!visible) QCoreApplication::quit();
  });

  Result<std::thread> worker_started = start_worker(WindowHandle(&main_window));
  if (!worker_started) return std::unexpected(worker_started.error());
  std::thread worker = std::move(*worker_started);
  main_window.show();
  const int loop_status = QGuiApplication::exec();
  main_window.hide();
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
  // Kept in memory until the worker has made the project folder, then in a file there.
  orvalesta::program_log().start_in_memory();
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
