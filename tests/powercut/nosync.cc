// SPDX-License-Identifier: GPL-2.0-or-later
// The control of the power-cut sweep: loaded with LD_PRELOAD, it takes the
// syncs away from the tool, so that the sweep has real faults to find.
// Built twice: with NOSYNC_DIRECTORIES_ONLY only the syncs of directories
// become no-ops, without it every fsync and fdatasync does.
#include <dlfcn.h>
#include <sys/stat.h>

namespace {

bool dropped(int fd) {
#ifdef NOSYNC_DIRECTORIES_ONLY
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
#else
  (void)fd;
  return true;
#endif
}

template <typename Fn>
int passOn(const char* name, int fd) {
  static Fn* real = reinterpret_cast<Fn*>(dlsym(RTLD_NEXT, name));
  return real ? real(fd) : -1;
}

}  // namespace

extern "C" int fsync(int fd) {
  return dropped(fd) ? 0 : passOn<int(int)>("fsync", fd);
}

extern "C" int fdatasync(int fd) {
  return dropped(fd) ? 0 : passOn<int(int)>("fdatasync", fd);
}
