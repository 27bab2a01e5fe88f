// Linked into the module only when the third-party libraries are linked statically.
//
// Debian's libfyaml.a is compiled as position-independent *executable* code: it addresses the
// C library's stdin, stdout and stderr directly, which code inside a shared object cannot do
// (the linker refuses). The module therefore defines its own three, hidden, so those direct
// references stay inside the module, and points them at the C library's streams before any
// other initialisation of the module runs. No <cstdio> here: its declarations would clash.
#include <cstddef>

struct _IO_FILE;

extern "C" {
// The C library's streams, by their versioned names, so they cannot bind to the three below.
extern _IO_FILE* quorlen_libc_stdin;
extern _IO_FILE* quorlen_libc_stdout;
extern _IO_FILE* quorlen_libc_stderr;
__asm__(".symver quorlen_libc_stdin, stdin@GLIBC_2.2.5");
__asm__(".symver quorlen_libc_stdout, stdout@GLIBC_2.2.5");
__asm__(".symver quorlen_libc_stderr, stderr@GLIBC_2.2.5");

__attribute__((visibility("hidden"))) _IO_FILE* stdin = nullptr;
__attribute__((visibility("hidden"))) _IO_FILE* stdout = nullptr;
__attribute__((visibility("hidden"))) _IO_FILE* stderr = nullptr;
}

namespace {
// Priority 101 is the earliest a program may ask for: before the default-priority
// constructors of the archives (the C++ runtime's streams among them) can look at them.
__attribute__((constructor(101))) void share_the_c_library_streams() {
  stdin = quorlen_libc_stdin;
  stdout = quorlen_libc_stdout;
  stderr = quorlen_libc_stderr;
}
}  // namespace
