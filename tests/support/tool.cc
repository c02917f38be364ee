// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/tool.h"

#include <cstdlib>

#include "support/files.h"
#include "support/sandbox.h"

#ifndef SLOTFLIP_BINARY
#error "SLOTFLIP_BINARY must name the built slotflip binary"
#endif
#ifndef SLOTFLIP_GUARD_BINARY
#error "SLOTFLIP_GUARD_BINARY must name the built slotflip-guard binary"
#endif
#ifndef BOOT_AS_INIT_BINARY
#error "BOOT_AS_INIT_BINARY must name the built boot_as_init helper"
#endif
#ifndef SLOTFLIP_BUILD_DIR
#error "SLOTFLIP_BUILD_DIR must name the build tree"
#endif
#ifndef FAULTY_GUARD_BINARY
#error "FAULTY_GUARD_BINARY must name the built faulty_guard helper"
#endif

namespace support {

namespace {

// A program's path from the environment variable NAME, or the built one.
std::string fromEnvironment(const char* name, const char* built) {
  const char* chosen = getenv(name);
  return chosen != nullptr && *chosen ? chosen : built;
}

}  // namespace

// SLOTFLIP_BINARY in the environment replaces the compiled-in binary, and
// SLOTFLIP_EMULATOR (an absolute path, such as /usr/bin/qemu-aarch64) runs it,
// so that this suite can drive a cross-built slotflip.
const std::string& slotflipPath() {
  static const std::string path = fromEnvironment("SLOTFLIP_BINARY", SLOTFLIP_BINARY);
  return path;
}

const std::string& guardPath() {
  static const std::string path = fromEnvironment("SLOTFLIP_GUARD_BINARY", SLOTFLIP_GUARD_BINARY);
  return path;
}

const std::string& bootAsInitPath() {
  static const std::string path = fromEnvironment("BOOT_AS_INIT_BINARY", BOOT_AS_INIT_BINARY);
  return path;
}

const std::string& faultyGuardPath() {
  static const std::string path = fromEnvironment("FAULTY_GUARD_BINARY", FAULTY_GUARD_BINARY);
  return path;
}

std::string sourcePath(std::string_view relative) {
  return std::string(SLOTFLIP_SOURCE_DIR) + "/" + std::string(relative);
}

const std::vector<std::string>& testRoots() {
  static const std::vector<std::string> roots = [] {
    std::vector<std::string> folders = {SLOTFLIP_SOURCE_DIR, SLOTFLIP_BUILD_DIR};
    for (const std::string* program :
         {&slotflipPath(), &guardPath(), &bootAsInitPath(), &faultyGuardPath()}) {
      const size_t slash = program->rfind('/');
      if (slash != std::string::npos && slash > 0) folders.push_back(program->substr(0, slash));
    }
    return folders;
  }();
  return roots;
}

namespace {

RunResult runSlotflip(const std::string& binary,
                      const std::vector<std::string>& args,
                      const RunOptions& options) {
  const char* emulator = getenv("SLOTFLIP_EMULATOR");
  if (emulator == nullptr || !*emulator)
    return runProgram(binary, args, options);
  // qemu-user's -0 sets the program's argv[0].
  std::vector<std::string> emulated{"-0", options.argv0.value_or(binary),
                                    binary};
  emulated.insert(emulated.end(), args.begin(), args.end());
  RunOptions direct = options;
  direct.argv0.reset();
  return runProgram(emulator, emulated, direct);
}

}  // namespace

RunResult run(const std::vector<std::string>& args, const RunOptions& options) {
  if (!options.unprivileged) return runSlotflip(slotflipPath(), args, options);
  // The build tree may lie where the unprivileged user cannot reach it (a
  // checkout under /root); a copy on the scratch tmpfs can always be run.
  std::string copy = scratchPath(".slotflip-unprivileged");
  if (!exists(copy)) putFile(copy, fileContent(slotflipPath()), 0755);
  RunOptions asInvoked = options;
  asInvoked.argv0 = options.argv0.value_or(slotflipPath());
  return runSlotflip(copy, args, asInvoked);
}

}  // namespace support
