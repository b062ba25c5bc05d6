#pragma once

#include <QCoreApplication>
#include <memory>

namespace orvalesta::test {

// A QCoreApplication for the lifetime of a test; the bridge posts to it.
class CoreApp {
 public:
  CoreApp() : app_(std::make_unique<QCoreApplication>(argc_, argv_)) {}
  // Runs every task queued so far (and those they queue).
  void run_posted_tasks() { QCoreApplication::processEvents(); }

 private:
  int argc_ = 1;
  char name_[16] = "orvalesta-test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QCoreApplication> app_;
};

}  // namespace orvalesta::test
