#pragma once

#include <functional>

#include "loader/loader.h"

class QQuickWindow;

namespace orvalesta {

// What a build of the program adds to a run. The program itself adds nothing; the test build's
// probe (tests/main/start_up_probe.cpp) shortens the waits, ends the event loop on demand and
// says when the worker has been joined.
struct StartUpHooks {
  LoaderSettings loader_settings{};
  // Called on the UI thread once the window shows, before the event loop runs.
  std::function<void(QQuickWindow&)> watch_event_loop = [](QQuickWindow&) {};
  // Called once start-up has joined the worker after the event loop.
  std::function<void()> worker_joined = [] {};
};

// The whole program: the window, the worker that runs the update sequence and the launcher, and
// the end of both. Blocks until the program ends; returns its exit status, or ends the process
// itself where it must (a failed start-up, a closed window).
int run_program(int argc, char** argv, const StartUpHooks& hooks = {});

}  // namespace orvalesta
