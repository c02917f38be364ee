// SPDX-License-Identifier: GPL-2.0-or-later
// Drives the boot guard's readers with arbitrary bytes: the state file, its
// history and its count of spent boots, the check record, the settings file
// and a check's own, systemd's answers, and the record the guard leaves in
// the init's environment.
// Whatever is accepted must write back to the same text, and every refusal
// of a setting must be one line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "guard/boot_record.h"
#include "guard/check_record.h"
#include "guard/config.h"
#include "guard/history.h"
#include "guard/spent_boots.h"
#include "guard/state.h"
#include "guard/systemd_units.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  auto state = parseState(text);
  if (state.ok()) {
    // Only the exact format is accepted, so it must come back byte for byte.
    CHECK(formatState(state.value()) == text);
  } else {
    CHECK(!state.error().message.empty());
  }

  auto checks = parseCheckRecord(text);
  if (checks.ok()) {
    CHECK(formatCheckRecord(checks.value()) == text);
  } else {
    CHECK(!checks.error().message.empty());
  }
  for (const FailedUnit& unit : parseFailedUnits(text)) CHECK(!unit.name.empty());

  ConfigReading own = parseCheckSettings(text, defaultConfig(), "/etc/x.conf");
  for (const std::string& complaint : own.complaints)
    CHECK(complaint.find('\n') == std::string::npos);
  CHECK(own.config.checkTimeout.count() >= 1 && own.config.checkRetries >= 0);
  auto history = parseHistory(text);
  if (history.ok()) CHECK(formatHistory(history.value()) == text);
  auto spent = parseSpentBoots(text);
  if (spent.ok()) CHECK(formatSpentBoots(spent.value()) == text);

  auto record = parseBootRecord(text);
  if (record) CHECK(formatBootRecord(*record) == text);

  ConfigReading config = parseConfig(text);
  for (const std::string& complaint : config.complaints)
    CHECK(complaint.find('\n') == std::string::npos);
  CHECK(config.config.attempts >= 1 && config.config.attempts <= 100);
  CHECK(!config.config.rebootCommand.empty() && config.config.rebootCommand[0][0] == '/');
  return 0;
}
