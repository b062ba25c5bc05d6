#include "main/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickWindow>
#include <array>
#include <cerrno>
#include <clocale>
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

// A failed start-up: "Error: " and the description on standard error, and exit status 1, in
// place and without unwinding: once the worker runs, it may still post to the application object.
[[noreturn]] void end_with_start_up_failure(const std::string& description) {
  print_line(stderr, "Error: " + description);
  std::fflush(stdout);
  std::_Exit(1);
}

// Standard input, output and error must be open before anything else opens a descriptor: the next
// file, pipe or socket would otherwise take number 0, 1 or 2 and have our lines written into it.
void reopen_closed_standard_streams() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower numbers are open by now, so the lowest free number is this one.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened > fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// Qt reads and removes its own options (-platform, -reverse, -style, ...) from the list it is
// given. Every argument of the program belongs to the launcher, so Qt is given argument zero alone.
class QtArguments {
 public:
  explicit QtArguments(char* program) : values_{program != nullptr ? program : fallback_name_} {}
  QtArguments(const QtArguments&) = delete;
  QtArguments& operator=(const QtArguments&) = delete;

  // Qt keeps both for the application's whole life.
  int& count() { return count_; }
  char** values() { return values_.data(); }

 private:
  char fallback_name_[19] = "orvalesta-launcher";
  int count_ = 1;
  std::array<char*, 2> values_;
};

// Qt sets the C library's locale from the environment, which would put the system's error texts
// (file errors, libzip's, curl's) into the user's language among the program's English ones. Qt's
// own choice of language reads the environment, not this setting.
void keep_system_messages_in_english() {
  std::setlocale(LC_MESSAGES, "C");
}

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
  end_with_start_up_failure(first_sentence(message).toStdString());
}

void worker_main(WindowHandle handle, LoaderSettings settings) {
  Result<LaunchEnd> outcome = run_loader(handle, settings);
  if (outcome) return;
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
      // Not waiting for a relay that is stuck writing to a reader who does not read.
      flush_unless_busy(stdout);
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

Result<std::thread> start_worker(WindowHandle handle, const LoaderSettings& settings) {
  try {
    return std::thread(worker_main, std::move(handle), settings);
  } catch (const std::system_error& error) {
    return fail(std::string("the worker thread could not be started: ") + error.what());
  }
}

Result<> run(char* program, const StartUpHooks& hooks) {
  QtArguments qt_arguments(program);
  QGuiApplication application(qt_arguments.count(), qt_arguments.values());
  keep_system_messages_in_english();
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
  // The worker's last step hides the window; with nothing left to show, the loop ends. Not with
  // quit(), which would first close the window, and closing ends the process on the spot.
  QObject::connect(&main_window, &QWindow::visibleChanged, [](bool visible) {
    if (!visible) QCoreApplication::exit(0);
  });

  Result<std::thread> worker_started =
      start_worker(WindowHandle(&main_window), hooks.loader_settings);
  if (!worker_started) return std::unexpected(worker_started.error());
  std::thread worker = std::move(*worker_started);
  main_window.show();
  hooks.watch_event_loop(main_window);
  const int loop_status = QGuiApplication::exec();
  main_window.hide();
  if (loop_status != 0)
    end_with_start_up_failure("the event loop ended with status " + std::to_string(loop_status));
  worker.join();
  hooks.worker_joined();
  return {};
}

}  // namespace

int run_program(int argc, char** argv, const StartUpHooks& hooks) {
  reopen_closed_standard_streams();
  // Kept in memory until the worker has made the project folder, then in a file there.
  program_log().start_in_memory();
  set_up_standard_streams();
  qInstallMessageHandler(report_fatal_qt_messages);

  Result<> outcome = run(argc > 0 ? argv[0] : nullptr, hooks);
  if (!outcome) end_with_start_up_failure(outcome.error().text);
  std::fflush(stdout);
  return 0;
}

}  // namespace orvalesta
