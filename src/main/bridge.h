#pragma once

#include <QPointer>
#include <QThread>
#include <string>
#include <string_view>

namespace orvalesta {

// The worker's only hold on the window: a weak reference plus the UI thread that made it. It never
// keeps the window alive and hands it out only on that thread. Cheap to copy from any thread.
class WindowHandle {
 public:
  WindowHandle() = default;
  // Made on the UI thread, which is recorded as the only thread that may upgrade.
  explicit WindowHandle(QObject* window);

  // The window, when called on the UI thread while it still exists; otherwise nullptr.
  QObject* upgrade() const;

 private:
  QPointer<QObject> window_;
  QThread* ui_thread_ = nullptr;
};

// Fire-and-forget changes of the window, callable from any thread. Each queues one task on the UI
// thread's event loop (first in, first out) and returns at once; without an application object the
// task is dropped with what it carries.

// status_text becomes exactly `text`.
void post_status(const WindowHandle& handle, std::string_view text);
// status_text becomes `message` and status_is_error true, in one task.
void post_failure(const WindowHandle& handle, std::string message);
// Hides the window; as the last visible window this ends the event loop.
void post_hide_window(const WindowHandle& handle);

}  // namespace orvalesta
