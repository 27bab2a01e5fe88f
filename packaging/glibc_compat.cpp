// Linked into the module only when the third-party libraries are linked statically.
//
// The archives we link (the C++ runtime, libcrypto, libfyaml) were compiled against this
// machine's C library, so their calls bind to the newest symbol versions it has: pthread and
// dl functions as moved into libc by 2.34, stat as a function of 2.33, pow of 2.29 and so
// on. A module that asks for those versions cannot load on an older system, although every
// one of those functions exists there under an older version. The link redirects each such
// call (-Wl,--wrap=NAME) to a function here that calls the older version, or, for the few
// without one, does the same work with older functions or the system call.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Declares `quorlen_compat_NAME` bound to NAME@VERSION and defines `__wrap_NAME`, which the
// link puts in place of every call to NAME, as a call of it.
#define QUORLEN_OLDER_VERSION(ret, name, version, params, args)              \
  extern "C" ret quorlen_compat_##name params;                               \
  __asm__(".symver quorlen_compat_" #name ", " #name "@" version);           \
  extern "C" __attribute__((visibility("hidden"))) ret __wrap_##name params { \
    return quorlen_compat_##name args;                                       \
  }

QUORLEN_OLDER_VERSION(int, pthread_once, "GLIBC_2.2.5", (pthread_once_t* once, void (*init)()),
                      (once, init))
QUORLEN_OLDER_VERSION(int, pthread_key_create, "GLIBC_2.2.5",
                      (pthread_key_t* key, void (*destroy)(void*)), (key, destroy))
QUORLEN_OLDER_VERSION(int, __pthread_key_create, "GLIBC_2.2.5",
                      (pthread_key_t* key, void (*destroy)(void*)), (key, destroy))
QUORLEN_OLDER_VERSION(int, pthread_key_delete, "GLIBC_2.2.5", (pthread_key_t key), (key))
QUORLEN_OLDER_VERSION(void*, pthread_getspecific, "GLIBC_2.2.5", (pthread_key_t key), (key))
QUORLEN_OLDER_VERSION(int, pthread_setspecific, "GLIBC_2.2.5",
                      (pthread_key_t key, const void* value), (key, value))
QUORLEN_OLDER_VERSION(int, pthread_rwlock_init, "GLIBC_2.2.5",
                      (pthread_rwlock_t* lock, const pthread_rwlockattr_t* attr), (lock, attr))
QUORLEN_OLDER_VERSION(int, pthread_rwlock_destroy, "GLIBC_2.2.5", (pthread_rwlock_t* lock), (lock))
QUORLEN_OLDER_VERSION(int, pthread_rwlock_rdlock, "GLIBC_2.2.5", (pthread_rwlock_t* lock), (lock))
QUORLEN_OLDER_VERSION(int, pthread_rwlock_wrlock, "GLIBC_2.2.5", (pthread_rwlock_t* lock), (lock))
QUORLEN_OLDER_VERSION(int, pthread_rwlock_unlock, "GLIBC_2.2.5", (pthread_rwlock_t* lock), (lock))
QUORLEN_OLDER_VERSION(int, pthread_getattr_np, "GLIBC_2.2.5",
                      (pthread_t thread, pthread_attr_t* attr), (thread, attr))
QUORLEN_OLDER_VERSION(int, pthread_attr_getstack, "GLIBC_2.2.5",
                      (const pthread_attr_t* attr, void** low, size_t* size), (attr, low, size))
QUORLEN_OLDER_VERSION(void*, dlopen, "GLIBC_2.2.5", (const char* file, int mode), (file, mode))
QUORLEN_OLDER_VERSION(int, dlclose, "GLIBC_2.2.5", (void* handle), (handle))
QUORLEN_OLDER_VERSION(void*, dlsym, "GLIBC_2.2.5", (void* handle, const char* name),
                      (handle, name))
QUORLEN_OLDER_VERSION(char*, dlerror, "GLIBC_2.2.5", (), ())
QUORLEN_OLDER_VERSION(int, dladdr, "GLIBC_2.2.5", (const void* address, Dl_info* info),
                      (address, info))
QUORLEN_OLDER_VERSION(double, pow, "GLIBC_2.2.5", (double x, double y), (x, y))

// Before 2.33, stat and fstat were inline calls of these, with the layout version 1.
extern "C" int quorlen_compat_xstat(int layout, const char* path, struct stat* buf);
extern "C" int quorlen_compat_fxstat(int layout, int fd, struct stat* buf);
__asm__(".symver quorlen_compat_xstat, __xstat@GLIBC_2.2.5");
__asm__(".symver quorlen_compat_fxstat, __fxstat@GLIBC_2.2.5");
constexpr int kStatLayout = 1;

extern "C" {

__attribute__((visibility("hidden"))) int __wrap_stat(const char* path, struct stat* buf) {
  return quorlen_compat_xstat(kStatLayout, path, buf);
}

__attribute__((visibility("hidden"))) int __wrap_fstat(int fd, struct stat* buf) {
  return quorlen_compat_fxstat(kStatLayout, fd, buf);
}

// The C++ runtime skips atomic reference counting while this says the process has one
// thread; older C libraries do not say, and "maybe several" is always safe.
__attribute__((visibility("hidden"))) char __wrap___libc_single_threaded = 0;

// gettid came to the C library in 2.30; the system call is much older.
__attribute__((visibility("hidden"))) pid_t __wrap_gettid() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

// Random bytes from the kernel through the system call: getentropy and getrandom came to
// the C library in 2.25, arc4random in 2.36. False only when the kernel has none to give.
bool fill_random(void* buffer, std::size_t length) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t filled = 0;
  while (filled < length) {
    const long got = syscall(SYS_getrandom, bytes + filled, length - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

__attribute__((visibility("hidden"))) int __wrap_getentropy(void* buffer, std::size_t length) {
  if (length > 256) {
    errno = EIO;
    return -1;
  }
  return fill_random(buffer, length) ? 0 : -1;
}

__attribute__((visibility("hidden"))) uint32_t __wrap_arc4random() {
  uint32_t value = 0;
  if (!fill_random(&value, sizeof value)) abort();  // as arc4random does without randomness
  return value;
}

// The unwinder asks which loaded object holds a code address, and where that object's
// unwind table is. The C library answers this from 2.35 on; before, the same is found by
// walking the loaded objects' program headers. Only the fields the x86-64 unwinder reads
// are filled.
struct FindObjectQuery {
  std::uintptr_t address;
  dl_find_object* result;
  bool found;
};

int find_object_in(dl_phdr_info* info, std::size_t, void* data) {
  auto* query = static_cast<FindObjectQuery*>(data);
  std::uintptr_t start = UINTPTR_MAX, end = 0;
  const void* eh_frame = nullptr;
  bool holds_address = false;
  for (int k = 0; k < info->dlpi_phnum; ++k) {
    const ElfW(Phdr)& header = info->dlpi_phdr[k];
    const std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
    if (header.p_type == PT_LOAD) {
      const std::uintptr_t finish = begin + header.p_memsz;
      if (begin < start) start = begin;
      if (finish > end) end = finish;
      if (query->address >= begin && query->address < finish) holds_address = true;
    } else if (header.p_type == PT_GNU_EH_FRAME) {
      eh_frame = reinterpret_cast<const void*>(begin);
    }
  }
  if (!holds_address) return 0;
  *query->result = dl_find_object{};
  query->result->dlfo_map_start = reinterpret_cast<void*>(start);
  query->result->dlfo_map_end = reinterpret_cast<void*>(end);
  query->result->dlfo_eh_frame = const_cast<void*>(eh_frame);
  query->found = true;
  return 1;
}

__attribute__((visibility("hidden"))) int __wrap__dl_find_object(void* address,
                                                                  dl_find_object* result) {
  FindObjectQuery query{reinterpret_cast<std::uintptr_t>(address), result, false};
  dl_iterate_phdr(find_object_in, &query);
  return query.found ? 0 : -1;
}

}  // extern "C"
