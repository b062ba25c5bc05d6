// Preloaded beside libfiu's own libraries in the fault soak: notes every fault that libfiu injects,
// as a line "PROCESS-ID POINT" appended to the file named by ORVALESTA_FAULT_RECORD. libfiu's
// wrappers ask fiu_fail whether to fail; a preloaded library is searched before libfiu itself, so
// this one answers, asking the real one. Raw system calls, so that nothing here is itself wrapped.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

using FailFunction = int (*)(const char*);

FailFunction real_fiu_fail() {
  static std::atomic<FailFunction> real{nullptr};
  FailFunction found = real.load(std::memory_order_acquire);
  if (found == nullptr) {
    found = reinterpret_cast<FailFunction>(::dlsym(RTLD_NEXT, "fiu_fail"));
    real.store(found, std::memory_order_release);
  }
  return found;
}

void note_fault(const char* name) {
  const char* record = std::getenv("ORVALESTA_FAULT_RECORD");
  if (record == nullptr || *record == '\0') return;
  char line[256];
  const int length =
      std::snprintf(line, sizeof line, "%ld %s\n", long(::syscall(SYS_getpid)), name);
  if (length <= 0) return;
  const long fd =
      ::syscall(SYS_openat, AT_FDCWD, record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::syscall(SYS_write, fd, line, std::size_t(length) < sizeof line ? length : sizeof line - 1);
  ::syscall(SYS_close, fd);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fiu_fail(const char* name) {
  const FailFunction real = real_fiu_fail();
  const int failed = real != nullptr ? real(name) : 0;
  if (failed != 0) note_fault(name);
  return failed;
}
