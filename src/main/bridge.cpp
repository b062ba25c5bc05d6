#include "main/bridge.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>
#include <QVariant>
#include <type_traits>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace orvalesta {

WindowHandle::WindowHandle(QObject* window)
    : window_(window), ui_thread_(QThread::currentThread()) {}

QObject* WindowHandle::upgrade() const {
  if (QThread::currentThread() != ui_thread_) return nullptr;
  return window_.data();
}

namespace {

// Qt hands a posted task to the UI thread under a lock that ThreadSanitizer cannot see (futexes in
// uninstrumented code). The task states that hand-over itself and nothing more: built in its place
// in Qt's queue on the posting thread, then run (or dropped unrun) on the UI thread.
template <class Task>
class HandedOver {
 public:
  explicit HandedOver(Task task) : task_(std::move(task)) { posted(); }
  HandedOver(const HandedOver& other) : task_(other.task_) { posted(); }
  HandedOver(HandedOver&& other) noexcept : task_(std::move(other.task_)) { posted(); }
  HandedOver& operator=(const HandedOver&) = delete;
  HandedOver& operator=(HandedOver&&) = delete;
  ~HandedOver() { taken(); }

  void operator()() {
    taken();
    task_();
  }

 private:
  // Each copy releases at its own address once it is whole: the last is the one Qt queues.
  void posted() const {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<HandedOver*>(this));
#endif
  }
  void taken() const {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<HandedOver*>(this));
#endif
  }

  Task task_;
};

// Queues `task` behind everything already posted. The application object lives on the UI thread,
// so its queue is the UI thread's event loop; with no application there is nowhere to post.
template <class Task>
void post_to_ui_thread(Task&& task) {
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr) return;
  QMetaObject::invokeMethod(application, HandedOver<std::decay_t<Task>>(std::forward<Task>(task)),
                            Qt::QueuedConnection);
}

}  // namespace

void post_status(const WindowHandle& handle, std::string_view text) {
  post_to_ui_thread([handle, text = QString::fromUtf8(text.data(), qsizetype(text.size()))] {
    if (QObject* window = handle.upgrade()) window->setProperty("status_text", text);
  });
}

void post_failure(const WindowHandle& handle, std::string message) {
  post_to_ui_thread([handle, message = std::move(message)] {
    QObject* window = handle.upgrade();
    if (window == nullptr) return;
    window->setProperty("status_text", QString::fromStdString(message));
    window->setProperty("status_is_error", true);
  });
}

void post_hide_window(const WindowHandle& handle) {
  post_to_ui_thread([handle] {
    if (QObject* window = handle.upgrade()) window->setProperty("visible", false);
  });
}

}  // namespace orvalesta
