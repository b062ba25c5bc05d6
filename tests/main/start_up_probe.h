#pragma once

// What the test build of the program (orvalesta-launcher-probe, built from src/main/main.cpp) does
// beyond the program, each only when its environment variable is set:
//   ORVALESTA_PROBE_MINIMUM_RUN_MS  the launcher's minimum run time, instead of 3000 ms;
//   ORVALESTA_PROBE_LOOP_STATUS     ends the event loop with this status as soon as the window
//                                   shows a download's progress, so the worker is busy posting;
// and it always prints "Worker joined" once start-up has joined the worker after the event loop.

#include <QCoreApplication>
#include <QQuickWindow>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/console.h"
#include "loader/loader.h"

namespace orvalesta::start_up_probe {

inline std::optional<long long> number_from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::stoll(value);
}

inline LoaderSettings loader_settings() {
  LoaderSettings settings;
  if (const auto minimum = number_from_environment("ORVALESTA_PROBE_MINIMUM_RUN_MS"))
    settings.launch.minimum_run_time = std::chrono::milliseconds(*minimum);
  return settings;
}

// Looks at the status text every millisecond, on the UI thread, until a download's progress shows.
inline void end_loop_once_downloading(QQuickWindow& window, int status) {
  QTimer::singleShot(1, &window, [&window, status] {
    if (window.property("status_text").toString().startsWith(QString::fromUtf8("Загрузка ")))
      QCoreApplication::exit(status);
    else
      end_loop_once_downloading(window, status);
  });
}

inline void watch_event_loop(QQuickWindow& window) {
  if (const auto status = number_from_environment("ORVALESTA_PROBE_LOOP_STATUS"))
    end_loop_once_downloading(window, int(*status));
}

inline void worker_joined() {
  print_line(stdout, "Worker joined");
}

}  // namespace orvalesta::start_up_probe
