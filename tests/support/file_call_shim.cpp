// Preloaded into the built program (LD_PRELOAD) to see and to break its file calls without root
// and without a real power cut. Set in the environment:
//   FILE_CALL_SHIM_LOG          a file that receives one line per sync ("sync PATH") and per rename
//                               ("rename FROM TO"), in the order the calls returned
//   FILE_CALL_SHIM_FAIL_READ    a file name: opening a file of that name for reading fails (EIO)
//   FILE_CALL_SHIM_FAIL_REMOVE  a file name: removing a file of that name fails (EIO)
//   FILE_CALL_SHIM_FOLDER_SYNC  an error number: syncing a folder fails with it, as on file systems
//                               that cannot sync one (EINVAL) or on a failing disk (EIO)
//   FILE_CALL_SHIM_FOLDER_LOCK  an error number: flock on a folder fails with it
//   FILE_CALL_SHIM_HOLD_RENAME  a file name: a rename onto a file of that name logs "held rename
//   FROM
//                               TO" and never returns, so that a test can kill the program there
//   FILE_CALL_SHIM_NO_THREADS_AFTER  a file name: once a file of that name has been opened, a
//   thread
//                               other than the first starts no thread (EAGAIN), as when the system
//                               has none left to give
//   FILE_CALL_SHIM_NO_THREADS_COUNT  with the one before: how many threads are refused (all when
//                               unset)

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

template <class Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

bool names_file(const char* path, const char* variable) {
  const char* name = std::getenv(variable);
  if (name == nullptr || *name == '\0' || path == nullptr) return false;
  const char* slash = std::strrchr(path, '/');
  return std::strcmp(slash != nullptr ? slash + 1 : path, name) == 0;
}

std::string path_of_descriptor(int fd) {
  char target[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  return length > 0 ? std::string(target, std::size_t(length)) : "fd " + std::to_string(fd);
}

std::string path_at(int folder, const char* path) {
  if (folder == AT_FDCWD || path[0] == '/') return path;
  return path_of_descriptor(folder) + "/" + path;
}

// One write of a whole line, so that lines of several threads never mix.
void log_line(const std::string& line) {
  const char* log = std::getenv("FILE_CALL_SHIM_LOG");
  if (log == nullptr || *log == '\0') return;
  const int saved_errno = errno;
  const int fd =
      int(::syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd >= 0) {
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  }
  errno = saved_errno;
}

int refuse_with(int error) {
  errno = error;
  return -1;
}

int refuse() {
  return refuse_with(EIO);
}

// Set for good once the file FILE_CALL_SHIM_NO_THREADS_AFTER names has been opened.
std::atomic<bool> threads_refused{false};
// The threads refused so far.
std::atomic<int> threads_refused_count{0};

// Whether a thread about to be started is refused; the first thread (the window's) still starts
// its own.
bool refuses_thread() {
  if (!threads_refused || ::syscall(SYS_gettid) == ::getpid()) return false;
  const char* count = std::getenv("FILE_CALL_SHIM_NO_THREADS_COUNT");
  const int limit = count == nullptr || *count == '\0' ? -1 : std::atoi(count);
  return limit < 0 || threads_refused_count++ < limit;
}

void note_opened(const char* path) {
  if (names_file(path, "FILE_CALL_SHIM_NO_THREADS_AFTER")) threads_refused = true;
}

bool refused_read(const char* path, int flags) {
  return (flags & O_ACCMODE) == O_RDONLY && (flags & O_DIRECTORY) == 0 &&
         names_file(path, "FILE_CALL_SHIM_FAIL_READ");
}

mode_t mode_argument(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode_t(va_arg(arguments, int)) : 0;
}

// The error number a variable names for calls on a folder's descriptor, or 0.
int folder_error(int fd, const char* variable) {
  const char* number = std::getenv(variable);
  struct stat status {};
  if (number == nullptr || *number == '\0' || ::fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode))
    return 0;
  return std::atoi(number);
}

int logged_sync(int result, const char* call, int fd) {
  if (result == 0) log_line(std::string("sync ") + path_of_descriptor(fd) + " (" + call + ")");
  return result;
}

// Holds the calling thread for good before a rename onto the named file.
void hold_before_rename(const std::string& from, const std::string& to) {
  if (!names_file(to.c_str(), "FILE_CALL_SHIM_HOLD_RENAME")) return;
  log_line("held rename " + from + " " + to);
  for (;;) ::pause();
}

int logged_rename(int result, const std::string& from, const std::string& to) {
  if (result == 0) log_line("rename " + from + " " + to);
  return result;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  note_opened(path);
  if (refused_read(path, flags)) return refuse();
  return next<int (*)(const char*, int, ...)>("open")(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  note_opened(path);
  if (refused_read(path, flags)) return refuse();
  return next<int (*)(const char*, int, ...)>("open64")(path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  note_opened(path);
  if (refused_read(path, flags)) return refuse();
  return next<int (*)(int, const char*, int, ...)>("openat")(folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  note_opened(path);
  if (refused_read(path, flags)) return refuse();
  return next<int (*)(int, const char*, int, ...)>("openat64")(folder, path, flags, mode);
}

int unlink(const char* path) {
  if (names_file(path, "FILE_CALL_SHIM_FAIL_REMOVE")) return refuse();
  return next<int (*)(const char*)>("unlink")(path);
}

int unlinkat(int folder, const char* path, int flags) {
  if (names_file(path, "FILE_CALL_SHIM_FAIL_REMOVE")) return refuse();
  return next<int (*)(int, const char*, int)>("unlinkat")(folder, path, flags);
}

int remove(const char* path) {
  if (names_file(path, "FILE_CALL_SHIM_FAIL_REMOVE")) return refuse();
  return next<int (*)(const char*)>("remove")(path);
}

int fsync(int fd) {
  if (const int error = folder_error(fd, "FILE_CALL_SHIM_FOLDER_SYNC")) return refuse_with(error);
  return logged_sync(next<int (*)(int)>("fsync")(fd), "fsync", fd);
}

int fdatasync(int fd) {
  if (const int error = folder_error(fd, "FILE_CALL_SHIM_FOLDER_SYNC")) return refuse_with(error);
  return logged_sync(next<int (*)(int)>("fdatasync")(fd), "fdatasync", fd);
}

int flock(int fd, int operation) {
  if (const int error = folder_error(fd, "FILE_CALL_SHIM_FOLDER_LOCK")) return refuse_with(error);
  return next<int (*)(int, int)>("flock")(fd, operation);
}

int syncfs(int fd) {
  return logged_sync(next<int (*)(int)>("syncfs")(fd), "syncfs", fd);
}

int rename(const char* from, const char* to) {
  hold_before_rename(from, to);
  return logged_rename(next<int (*)(const char*, const char*)>("rename")(from, to), from, to);
}

int renameat(int from_folder, const char* from, int to_folder, const char* to) {
  hold_before_rename(path_at(from_folder, from), path_at(to_folder, to));
  return logged_rename(next<int (*)(int, const char*, int, const char*)>("renameat")(
                           from_folder, from, to_folder, to),
                       path_at(from_folder, from), path_at(to_folder, to));
}

int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned flags) {
  hold_before_rename(path_at(from_folder, from), path_at(to_folder, to));
  return logged_rename(next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(
                           from_folder, from, to_folder, to, flags),
                       path_at(from_folder, from), path_at(to_folder, to));
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) {
  if (refuses_thread()) return EAGAIN;
  return next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>(
      "pthread_create")(thread, attributes, start, argument);
}

}  // extern "C"
