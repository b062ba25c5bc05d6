// A deliberate data race whose reading side runs inside Qt's event loop, as every task posted to
// the UI thread does: the worker writes a value after posting the task that reads it. Run by
// bridge_test under ThreadSanitizer with the project's suppressions, which must leave it reported.
#include <QCoreApplication>
#include <QMetaObject>
#include <cstdio>
#include <thread>

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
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
