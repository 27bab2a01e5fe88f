// Room left on the calling thread's stack.
//
// Every recursive path of the engine (parser, evaluator, value printing and comparison) is
// bounded by a count that suits the usual 8 MiB stack of a main thread. A thread may have been
// started with far less (Python's threading.stack_size, for one), and an instrumented build
// uses several times the stack per call; so those paths also ask, at each level, whether the
// stack still has room, and fail with a limit error instead of running off its end.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace jinja {

class StackRoom {
 public:
  // Notes where the calling thread's stack stands. The system is asked for the stack's extent
  // only when a caller goes more than kUnmeasuredBytes deeper than this point: most templates
  // never nest that far, and the question costs a system call.
  StackRoom();
  // This measure when asked on the thread that took it, else a fresh one: an environment
  // measures once, and its compiles and renders on that thread share the measure.
  StackRoom for_this_thread() const {
    return pthread_equal(owner_, pthread_self()) ? *this : StackRoom();
  }
  // Whether the caller's frame lies within the reserve kept at the stack's far end.
  bool exhausted() {
    const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return frame < floor_ && below_measured_floor(frame);
  }

  // How far below the first frame a caller may go before the stack is measured.
  static constexpr std::size_t kUnmeasuredBytes = std::size_t{16} << 10;

 private:
  // Measures the stack on first use, then tells whether `frame` lies below the measured floor.
  bool below_measured_floor(std::uintptr_t frame);

  // Lowest address a recursive step may start at: until the stack is measured, the point at
  // which to measure it; 0 when the stack could not be measured.
  std::uintptr_t floor_ = 0;
  bool measured_ = false;
  pthread_t owner_ = pthread_self();
};

}  // namespace jinja
