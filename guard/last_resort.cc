// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/last_resort.h"

#include <signal.h>

#include <array>
#include <exception>
#include <initializer_list>

#include "base/sys.h"
#include "guard/boot_identity.h"
#include "guard/boot_record.h"
#include "guard/layout.h"
#include "slots/slots.h"

namespace {

// As literals, so that nothing need be built once something has failed.
constexpr std::array<const char*, 4> programs = {
    "/usr/orvanta/boot/init", "/usr/orvanta/boot/init-a", "/usr/orvanta/boot/init-b",
    "/sbin/init"};
static_assert(initLinkPath == "/usr/orvanta/boot/init");
static_assert(slotPathPrefix == "/usr/orvanta/boot/init-");
static_assert(stockInitPath == "/sbin/init");
static_assert(kernelLogPath == "/dev/kmsg");
constexpr const char* kernelLog = "/dev/kmsg";
constexpr const char* otherRecord = "SLOTFLIP_GUARD_BOOT=other";
static_assert(bootRecordVariable == "SLOTFLIP_GUARD_BOOT");

const std::vector<int> faultSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Made ready by prepareLastResort; until then, or when that failed, each
// program gets only its own path, the record and the boot's ID.
std::vector<std::string> preparedArgs, preparedEnv;
std::array<std::vector<char*>, programs.size()> preparedArgv;
std::vector<char*> preparedEnvp;
volatile sig_atomic_t prepared = 0;
const char* volatile activity = "starting";

alignas(16) char handlerStack[64 << 10];
char line[768];

// Appends TEXT to line at AT, as far as it fits; where it ends.
size_t append(size_t at, const char* text) {
  while (*text != '\0' && at + 1 < sizeof line) line[at++] = *text++;
  return at;
}

// One record in the kernel log, made of PARTS.
void log(std::initializer_list<const char*> parts) {
  size_t at = append(0, "<3>slotflip-guard: ");
  for (const char* part : parts) at = append(at, part);
  at = append(at, "\n");
  writeRecordSafely(kernelLog, line, at);
}

const char* nameOf(int signal) {
  switch (signal) {
    case SIGSEGV: return "signal SIGSEGV";
    case SIGBUS: return "signal SIGBUS";
    case SIGILL: return "signal SIGILL";
    case SIGFPE: return "signal SIGFPE";
    case SIGABRT: return "signal SIGABRT";
  }
  return "a signal";
}

void onFault(int signal) { startLastResort(nameOf(signal)); }

void onTerminate() { startLastResort("std::terminate"); }

}  // namespace

void prepareLastResort(const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
  catchFaultSignals(faultSignals, onFault, handlerStack, sizeof handlerStack);
  std::set_terminate(onTerminate);
  preparedArgs = args.empty() ? std::vector<std::string>{""} : args;
  preparedEnv = environmentWith(env, BootRecord{BootKind::other, {}, {}});
  for (size_t i = 0; i < programs.size(); ++i) {
    preparedArgv[i] = {const_cast<char*>(programs[i])};
    for (size_t a = 1; a < preparedArgs.size(); ++a)
      preparedArgv[i].push_back(preparedArgs[a].data());
    preparedArgv[i].push_back(nullptr);
  }
  for (std::string& var : preparedEnv) preparedEnvp.push_back(var.data());
  preparedEnvp.push_back(nullptr);
  prepared = 1;
}

void setGuardActivity(const char* doing) { activity = doing; }

void startLastResort(const char* what) noexcept {
  if (!isProcessOne()) {
    log({"the deadline's watcher failed (", what, "); the deadline goes unwatched"});
    exitProcess(1);
  }
  log({"the guard failed while ", activity, " (", what,
       "); starting the live link, the slots, then /sbin/init, arming nothing more"});
  // The handler ran with its signal blocked; the init must not inherit that.
  unblockSignalsSafely();
  static char* lone[2] = {nullptr, nullptr};
  static char* bare[3] = {const_cast<char*>(otherRecord), const_cast<char*>(bootIdAssignment()),
                          nullptr};
  for (size_t i = 0; i < programs.size(); ++i) {
    if (prepared) {
      execSafely(programs[i], preparedArgv[i].data(), preparedEnvp.data());
    } else {
      lone[0] = const_cast<char*>(programs[i]);
      execSafely(programs[i], lone, bare);
    }
  }
  log({"no init could be started; waiting here, as process 1 must not exit"});
  waitForeverSafely();
}
