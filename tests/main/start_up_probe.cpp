// The test build of the program (orvalesta-launcher-probe): the program's library under a main that
// adds, each only when its environment variable is set:
//   ORVALESTA_PROBE_MINIMUM_RUN_MS  the launcher's minimum run time, instead of 3000 ms;
//   ORVALESTA_PROBE_LOOP_STATUS     ends the event loop with this status as soon as the window
//                                   shows a download's progress, so the worker is busy posting;
//   ORVALESTA_PROBE_WAIT_LIMIT_MS   each wait of a request, instead of 30000 ms;
//   ORVALESTA_PROBE_SHOWN_ERROR     once the window shows an error, writes its text into this
//                                   file and closes the window, as a player would; the file is
//                                   written with raw system calls, which no fault injection
//                                   reaches, so a test learns what the window showed even when
//                                   every stream and the log failed (Linux only);
// and it always prints "Worker joined" once start-up has joined the worker after the event loop.

#include <QCoreApplication>
#include <QQuickWindow>
#include <QTimer>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/console.h"
#include "loader/loader.h"
#include "main/program.h"

namespace orvalesta {
namespace {

std::optional<long long> number_from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::stoll(value);
}

LoaderSettings loader_settings() {
  LoaderSettings settings;
  if (const auto minimum = number_from_environment("ORVALESTA_PROBE_MINIMUM_RUN_MS"))
    settings.launch.minimum_run_time = std::chrono::milliseconds(*minimum);
  if (const auto wait = number_from_environment("ORVALESTA_PROBE_WAIT_LIMIT_MS"))
    settings.http.wait_limit = std::chrono::milliseconds(*wait);
  return settings;
}

// Looks at the status text every millisecond, on the UI thread, until a download's progress shows.
void end_loop_once_downloading(QQuickWindow& window, int status) {
  QTimer::singleShot(1, &window, [&window, status] {
    if (window.property("status_text").toString().startsWith(QString::fromUtf8("Загрузка ")))
      QCoreApplication::exit(status);
    else
      end_loop_once_downloading(window, status);
  });
}

#if defined(__linux__)
void write_raw(const char* path, const std::string& text) {
  const long fd =
      ::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  for (std::size_t done = 0; done < text.size();) {
    const long written = ::syscall(SYS_write, fd, text.data() + done, text.size() - done);
    if (written <= 0) break;
    done += std::size_t(written);
  }
  ::syscall(SYS_close, fd);
}

// Looks at the window every few milliseconds, on the UI thread, until it shows an error.
void close_once_error_shown(QQuickWindow& window, const char* path) {
  QTimer::singleShot(5, &window, [&window, path] {
    if (!window.property("status_is_error").toBool()) return close_once_error_shown(window, path);
    write_raw(path, window.property("status_text").toString().toStdString());
    window.close();
  });
}
#endif

void watch_event_loop(QQuickWindow& window) {
  if (const auto status = number_from_environment("ORVALESTA_PROBE_LOOP_STATUS"))
    end_loop_once_downloading(window, int(*status));
#if defined(__linux__)
  if (const char* path = std::getenv("ORVALESTA_PROBE_SHOWN_ERROR"); path != nullptr && *path)
    close_once_error_shown(window, path);
#endif
}

}  // namespace
}  // namespace orvalesta

int main(int argc, char** argv) {
  return orvalesta::run_program(
      argc, argv,
      {.loader_settings = orvalesta::loader_settings(),
       .watch_event_loop = orvalesta::watch_event_loop,
       .worker_joined = [] { orvalesta::print_line(stdout, "Worker joined"); }});
}
