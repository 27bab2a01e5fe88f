#include "stack.hpp"

#include <pthread.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace jinja {

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define JINJA_STACK_INSTRUMENTED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define JINJA_STACK_INSTRUMENTED 1
#endif

// Kept free below the lowest recursive step: what one step, the builtin it calls (sorting,
// Unicode tables, formatting) and the printing or comparing of a value nested as deep as the
// engine allows may use. An instrumented build uses several times the stack per call. A small
// stack keeps half of itself.
#ifdef JINJA_STACK_INSTRUMENTED
constexpr std::size_t kReserveBytes = std::size_t{256} << 10;
#else
constexpr std::size_t kReserveBytes = std::size_t{64} << 10;
#endif

std::uintptr_t floor_of(std::uintptr_t low, std::size_t size) {
  return low + std::min(kReserveBytes, size / 2);
}

// The floor of the calling thread's stack, 0 when it cannot be measured.
std::uintptr_t measure_floor() {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  rlimit limit{};
  const bool limited = getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
  if (limited) {
    // The main thread's stack grows on demand until it spans its resource limit; asking the
    // thread library would read the process's memory map on every call. Its top is known
    // without asking the system: the kernel wrote the program's file name last, just below
    // the top (the name is followed by its NUL and one pointer's width). Every other thread's
    // stack is mapped further down than the limit from the top, so a frame less than the limit
    // below the name is on the main thread.
    const auto size = static_cast<std::size_t>(limit.rlim_cur);
    const std::uintptr_t name = getauxval(AT_EXECFN);
    if (name > here && name - here < size) {
      const std::uintptr_t top =
          name + std::strlen(reinterpret_cast<const char*>(name)) + 1 + sizeof(void*);
      return size < top ? floor_of(top - size, size) : 0;
    }
    if (getpid() == gettid()) {
      // Without the name to go by, the top is not known: assume the caller has used no more
      // than half the stack.
      return size < here ? floor_of(here - size / 2, size / 2) : 0;
    }
  } else if (getpid() == gettid()) {
    return 0;  // a main thread without a limit: nothing to measure against
  }
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  std::size_t size = 0;
  std::uintptr_t floor = 0;
  if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr) {
    floor = floor_of(reinterpret_cast<std::uintptr_t>(low), size);
  }
  pthread_attr_destroy(&attr);
  return floor;
}

}  // namespace

StackRoom::StackRoom() {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  floor_ = here > kUnmeasuredBytes ? here - kUnmeasuredBytes : 0;
}

bool StackRoom::below_measured_floor(std::uintptr_t frame) {
  if (!measured_) {
    measured_ = true;
    floor_ = measure_floor();
  }
  return frame < floor_;
}

}  // namespace jinja
