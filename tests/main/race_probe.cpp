// Deliberate data races whose reading side runs inside Qt's event loop, as every task posted to the
// UI thread does: the worker writes a value after posting the task that reads it. Run by
// bridge_test under ThreadSanitizer with the project's suppressions, which must leave each
// reported:
//   event-loop  a task posted with Qt's invokeMethod;
//   bridge      a status posted through the bridge, whose window reads the value as it is set.
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <cstdio>
#include <cstring>
#include <thread>

#include "main/bridge.h"

namespace {

int race_in_the_event_loop(QCoreApplication& application) {
  int unguarded = 0;
  std::thread worker([&] {
    QMetaObject::invokeMethod(
        &application,
        [&] {
          std::printf("%d\n", unguarded);
          QCoreApplication::exit(0);
        },
        Qt::QueuedConnection);
    unguarded = 1;
  });
  const int status = QCoreApplication::exec();
  worker.join();
  return status;
}

// A window whose status text, set on the UI thread by the bridge's task, reads what the worker
// writes after posting.
class RacingWindow : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString status_text READ status_text WRITE set_status_text)

 public:
  QString status_text() const { return {}; }
  void set_status_text(const QString&) {
    std::printf("%d\n", unguarded);
    QCoreApplication::exit(0);
  }

  int unguarded = 0;
};

int race_through_the_bridge() {
  RacingWindow window;
  const orvalesta::WindowHandle handle(&window);
  std::thread worker([&] {
    orvalesta::post_status(handle, "posted");
    window.unguarded = 1;
  });
  const int status = QCoreApplication::exec();
  worker.join();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  if (argc == 2 && std::strcmp(argv[1], "event-loop") == 0)
    return race_in_the_event_loop(application);
  if (argc == 2 && std::strcmp(argv[1], "bridge") == 0) return race_through_the_bridge();
  std::fprintf(stderr, "usage: race_probe event-loop|bridge\n");
  return 2;
}

#include "race_probe.moc"
