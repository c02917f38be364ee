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
// How the end-to-end tests show that the shipped guard, which sets no such
// hook, starts an init whatever fails inside it.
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
}

void atStage(BootStage stage) {
  static const char* const names[] = {"settings", "observing", "deciding",
                                      "writing",  "arming",    "starting"};
  if (faultStage == names[static_cast<int>(stage)]) fail();
}

}  // namespace

int main(int argc, char** argv, char** envp) {
  const char* fault = getenv("SLOTFLIP_TEST_FAULT");
  const std::string wanted = fault != nullptr ? fault : "";
  faultStage = wanted.substr(0, wanted.find(':'));
  faultKind = wanted.find(':') == std::string::npos ? "" : wanted.substr(wanted.find(':') + 1);
  std::vector<std::string> args(argv, argv + argc), env;
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  if (getpid() != 1) {
    if (faultStage == "command") fail();
    return 2;
  }
  bootAsProcessOne(args, env, {.atStage = atStage});
}
