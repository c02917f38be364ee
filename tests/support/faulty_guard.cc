// SPDX-License-Identifier: GPL-2.0-or-later
// faulty_guard: the boot guard as process 1, built from the guard's own
// library, with a fault of the test's choosing at one stage of its boot:
// SLOTFLIP_TEST_FAULT=STAGE:KIND, STAGE one of settings, observing,
// deciding, writing, arming, starting (or command, to fail at once when
// run as a command rather than as process 1), and KIND one of
//   bad_alloc  std::bad_alloc thrown
//   logic      an empty std::optional read (std::bad_optional_access)
//   foreign    an exception of a type that is not std::exception
//   abort      abort()
//   segv       a write to an address no page is mapped at
//   exit       process 1 ends, which panics the kernel
//   hang       it waits for ever, starting nothing
//   otherwise  (at deciding) it decides otherwise than the guard would:
//              the boot is not a confirmed one
// How the end-to-end tests show that the shipped guard, which sets no such
// hook, starts an init whatever fails inside it; and, started as a
// candidate guard, how a new guard fails as process 1. Where the
// environment names no fault (a virtual machine's kernel sets it none),
// the fault is read from the program's own file, whose last line may be
// "fault=STAGE:KIND": so each copy a test stages carries its own.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "guard/boot.h"

namespace {

std::string faultStage, faultKind;
// Read at run time, so that the compiler cannot drop the write as one it
// knows to be undefined.
volatile uintptr_t unmappedAddress = 16;

void fail() {
  if (faultKind == "bad_alloc") throw std::bad_alloc();
  if (faultKind == "logic") {
    std::optional<int> none;
    (void)none.value();
  }
  if (faultKind == "foreign") throw 42;
  if (faultKind == "abort") std::abort();
  if (faultKind == "segv") *reinterpret_cast<volatile int*>(unmappedAddress) = 1;
  if (faultKind == "exit") _exit(1);
  if (faultKind == "hang")
    for (;;) pause();
}

void atStage(BootStage stage) {
  static const char* const names[] = {"settings", "observing", "deciding",
                                      "writing",  "arming",    "starting"};
  if (faultStage == names[static_cast<int>(stage)]) fail();
}

void decided(BootPlan& plan) {
  if (faultStage == "deciding" && faultKind == "otherwise") plan.kind = BootKind::trial;
}

// "STAGE:KIND" from the last line of the file at PATH, when it is
// "fault=STAGE:KIND"; empty otherwise.
std::string faultInFile(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char tail[64] = {};
  const off_t size = lseek(fd, 0, SEEK_END);
  const off_t from = size > static_cast<off_t>(sizeof tail) ? size - static_cast<off_t>(sizeof tail) : 0;
  const ssize_t n = pread(fd, tail, sizeof tail, from);
  close(fd);
  if (n <= 0) return "";
  std::string text(tail, static_cast<size_t>(n));
  if (!text.ends_with('\n')) return "";
  text.pop_back();
  const size_t at = text.rfind("\nfault=");
  return at == std::string::npos ? "" : text.substr(at + 7);
}

}  // namespace

int main(int argc, char** argv, char** envp) {
  const char* fault = getenv("SLOTFLIP_TEST_FAULT");
  const std::string wanted = fault != nullptr ? fault : argc > 0 ? faultInFile(argv[0]) : "";
  faultStage = wanted.substr(0, wanted.find(':'));
  faultKind = wanted.find(':') == std::string::npos ? "" : wanted.substr(wanted.find(':') + 1);
  std::vector<std::string> args(argv, argv + argc), env;
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  if (getpid() != 1) {
    if (faultStage == "command") fail();
    return 2;
  }
  bootAsProcessOne(args, env, {.atStage = atStage, .decided = decided});
}
