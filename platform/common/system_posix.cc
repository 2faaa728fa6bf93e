// The watcher's system calls on POSIX systems: Linux and macOS.
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "platform/common/system.h"

namespace treewatch {

namespace {

class ThreadAttributes {
 public:
  ThreadAttributes() : error_(pthread_attr_init(&attr_)) {}
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  ThreadAttributes(ThreadAttributes&&) = delete;
  ThreadAttributes& operator=(ThreadAttributes&&) = delete;
  ~ThreadAttributes() {
    if (error_ == 0) pthread_attr_destroy(&attr_);
  }

  // The error of pthread_attr_init, or 0.
  int error() const noexcept { return error_; }
  pthread_attr_t* get() noexcept { return &attr_; }

 private:
  pthread_attr_t attr_{};
  const int error_;
};

}  // namespace

std::string start_detached_thread(ThreadEntry entry, void* argument,
                                  std::size_t stack_bytes) {
  ThreadAttributes attributes;
  int rc = attributes.error();
  if (rc == 0) rc = pthread_attr_setstacksize(attributes.get(), stack_bytes);
  if (rc == 0) {
    rc = pthread_attr_setdetachstate(attributes.get(), PTHREAD_CREATE_DETACHED);
  }
  if (rc == 0) {
    pthread_t thread{};
    rc = pthread_create(&thread, attributes.get(), entry, argument);
  }
  return rc == 0 ? std::string() : std::system_category().message(rc);
}

int path_failure(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? 0 : errno;
}

int canonical_path(const std::string& path, CFStringRef /*stream_path*/,
                   std::string& canonical) {
  struct FreeDeleter {
    void operator()(char* p) const noexcept {
      // realpath's result comes from malloc and goes back to free.
      std::free(p);  // NOLINT(cppcoreguidelines-owning-memory)
    }
  };
  std::unique_ptr<char, FreeDeleter> resolved(
      ::realpath(path.c_str(), nullptr));
  if (!resolved) return errno;
  canonical = resolved.get();
  return 0;
}

void yield_processor() noexcept { sched_yield(); }

}  // namespace treewatch
