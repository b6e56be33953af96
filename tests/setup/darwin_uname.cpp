// LD_PRELOAD shim: uname() reports the system name "Darwin", everything else
// as the real call gives it. Lets the native Linux `setup` run as on macOS
// (standin/run_as_darwin.sh). Works only for dynamically linked programs.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>

extern "C" int uname(struct utsname* names) {
  using Uname = int (*)(struct utsname*);
  static const auto real_uname = reinterpret_cast<Uname>(dlsym(RTLD_NEXT, "uname"));
  if (real_uname == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const int result = real_uname(names);
  if (result == 0) {
    std::strncpy(names->sysname, "Darwin", sizeof names->sysname - 1);
    names->sysname[sizeof names->sysname - 1] = '\0';
  }
  return result;
}
