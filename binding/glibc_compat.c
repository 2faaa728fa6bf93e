// Linked into the prebuilt Linux add-on only (TREEWATCH_PORTABLE), which is
// built on a current Debian but must load where glibc is as old as 2.28.
//
// The C++ runtime is linked in statically, so the glibc symbols that the
// add-on needs are those of our code and of libstdc++.a. A few of them got a
// new symbol version after 2.28. Each is defined here, hidden inside the
// add-on, so that no object of the link refers to the new version:
// - the pthread calls that moved from libpthread into libc (2.34) forward to
//   the same function under its first version, which every glibc has;
// - stat and its relatives became real functions in 2.33 (before, they were
//   inline wrappers of __xstat); here they are the system calls themselves,
//   whose result layout on x86-64 and AArch64 is glibc's struct stat;
// - pthread_cond_clockwait (2.30), __libc_single_threaded (2.32) and
//   arc4random (2.36) are given by older means.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__)
#define TW_FIRST_VERSION "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define TW_FIRST_VERSION "GLIBC_2.17"
#else
#error \
    "glibc_compat.c knows the first glibc symbol version of x86-64 and AArch64 only"
#endif

// Binds the local name FIRST to NAME at the architecture's first version.
#define TW_FIRST(first, name) \
  __asm__(".symver " #first "," #name "@" TW_FIRST_VERSION)

int tw_first_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                            void*);
int tw_first_pthread_attr_setstacksize(pthread_attr_t*, size_t);
int tw_first_pthread_once(pthread_once_t*, void (*)(void));
int tw_first_pthread_key_create(pthread_key_t*, void (*)(void*));
int tw_first___pthread_key_create(pthread_key_t*, void (*)(void*));
int tw_first_pthread_join(pthread_t, void**);
int tw_first_pthread_key_delete(pthread_key_t);
void* tw_first_pthread_getspecific(pthread_key_t);
// As glibc declares it: the value is stored, never read through.
int tw_first_pthread_setspecific(pthread_key_t, const void*)
    __attribute__((access(none, 2)));
TW_FIRST(tw_first_pthread_create, pthread_create);
TW_FIRST(tw_first_pthread_attr_setstacksize, pthread_attr_setstacksize);
TW_FIRST(tw_first_pthread_once, pthread_once);
TW_FIRST(tw_first_pthread_key_create, pthread_key_create);
TW_FIRST(tw_first___pthread_key_create, __pthread_key_create);
TW_FIRST(tw_first_pthread_join, pthread_join);
TW_FIRST(tw_first_pthread_key_delete, pthread_key_delete);
TW_FIRST(tw_first_pthread_getspecific, pthread_getspecific);
TW_FIRST(tw_first_pthread_setspecific, pthread_setspecific);

int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                   void* (*start)(void*), void* arg) {
  return tw_first_pthread_create(thread, attr, start, arg);
}

int pthread_attr_setstacksize(pthread_attr_t* attr, size_t size) {
  return tw_first_pthread_attr_setstacksize(attr, size);
}

int pthread_join(pthread_t thread, void** result) {
  return tw_first_pthread_join(thread, result);
}

int pthread_once(pthread_once_t* once, void (*init)(void)) {
  return tw_first_pthread_once(once, init);
}

int pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
  return tw_first_pthread_key_create(key, destructor);
}

// libstdc++ takes the address of this one to learn whether threads exist;
// with glibc they always do.
int __pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
  return tw_first___pthread_key_create(key, destructor);
}

int pthread_key_delete(pthread_key_t key) {
  return tw_first_pthread_key_delete(key);
}

void* pthread_getspecific(pthread_key_t key) {
  return tw_first_pthread_getspecific(key);
}

int pthread_setspecific(pthread_key_t key, const void* value) {
  return tw_first_pthread_setspecific(key, value);
}

// The mount poller's thread is let go with pthread_detach when a share it
// waits on does not answer; the hub tries its lock with
// pthread_mutex_trylock.
int tw_first_pthread_detach(pthread_t);
TW_FIRST(tw_first_pthread_detach, pthread_detach);

int pthread_detach(pthread_t thread) { return tw_first_pthread_detach(thread); }

int tw_first_pthread_mutex_trylock(pthread_mutex_t*);
TW_FIRST(tw_first_pthread_mutex_trylock, pthread_mutex_trylock);

int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  return tw_first_pthread_mutex_trylock(mutex);
}

int fstatat(int dirfd, const char* path, struct stat* buf, int flags) {
  return (int)syscall(SYS_newfstatat, dirfd, path, buf, flags);
}

int stat(const char* path, struct stat* buf) {
  return fstatat(AT_FDCWD, path, buf, 0);
}

int lstat(const char* path, struct stat* buf) {
  return fstatat(AT_FDCWD, path, buf, AT_SYMLINK_NOFOLLOW);
}

int fstat64(int fd, struct stat64* buf) {
  return (int)syscall(SYS_fstat, fd, buf);
}

int fstat(int fd, struct stat* buf) { return (int)syscall(SYS_fstat, fd, buf); }

// libstdc++ waits on a steady-clock deadline with this call. The condition
// variables it uses run on the realtime clock, so the deadline is moved to
// that clock; the caller compares the steady clock again after the wake-up
// and waits on if the deadline has not passed, so a wake-up that comes early
// costs only another round.
int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                           clockid_t clock, const struct timespec* deadline) {
  if (clock == CLOCK_REALTIME) {
    return pthread_cond_timedwait(cond, mutex, deadline);
  }
  if (clock != CLOCK_MONOTONIC) return EINVAL;
  struct timespec steady_now;
  struct timespec real_now;
  clock_gettime(CLOCK_MONOTONIC, &steady_now);
  clock_gettime(CLOCK_REALTIME, &real_now);
  const int64_t kNanos = 1000000000;
  int64_t left = (int64_t)(deadline->tv_sec - steady_now.tv_sec) * kNanos +
                 (deadline->tv_nsec - steady_now.tv_nsec);
  if (left < 0) left = 0;
  int64_t real_deadline =
      (int64_t)real_now.tv_sec * kNanos + real_now.tv_nsec + left;
  struct timespec real = {.tv_sec = (time_t)(real_deadline / kNanos),
                          .tv_nsec = (long)(real_deadline % kNanos)};
  return pthread_cond_timedwait(cond, mutex, &real);
}

// Zero means "there may be other threads": libstdc++ then always takes the
// atomic path for reference counts, which is right in a Node.js process.
char __libc_single_threaded = 0;

// Only std::random_device reaches this. getrandom has been there since 2.25.
uint32_t arc4random(void) {
  uint32_t value;
  size_t got = 0;
  while (got < sizeof value) {
    ssize_t n = getrandom((char*)&value + got, sizeof value - got, 0);
    if (n > 0) {
      got += (size_t)n;
    } else if (errno != EINTR) {
      abort();
    }
  }
  return value;
}
