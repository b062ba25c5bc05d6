#include "main/bridge.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>
#include <QVariant>
#include <utility>

namespace orvalesta {

WindowHandle::WindowHandle(QObject* window)
    : window_(window), ui_thread_(QThread::currentThread()) {}

QObject* WindowHandle::upgrade() const {
  if (QThread::currentThread() != ui_thread_) return nullptr;
  return window_.data();
}

namespace {

// Queues `task` behind everything already posted. The application object lives on the UI thread,
// so its queue is the UI thread's event loop; with no application there is nowhere to post.
template <class Task>
void post_to_ui_thread(Task&& task) {
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr) return;
  QMetaObject::invokeMethod(application, std::forward<Task>(task), Qt::QueuedConnection);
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
