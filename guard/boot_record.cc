// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/boot_record.h"

#include <array>

#include "base/sys.h"
#include "base/text.h"
#include "guard/layout.h"

namespace {

// Read in both directions, by bootKindName to write and by parseBootRecord to read, so that the
// two cannot disagree. A new BootKind needs a line here and a larger array size; without one its
// name comes out empty and its record does not parse.
constexpr std::array<std::pair<BootKind, std::string_view>, 7> kindNames = {{
    {BootKind::confirmed, "confirmed"},
    {BootKind::trial, "trial"},
    {BootKind::fallback, "fallback"},
    {BootKind::untried, "untried"},
    {BootKind::direct, "direct"},
    {BootKind::other, "other"},
    {BootKind::rescue, "rescue"},
}};

std::string prefix() { return std::string(bootRecordVariable) + "="; }

}  // namespace

std::string_view bootKindName(BootKind kind) {
  for (const auto& [k, name] : kindNames)
    if (k == kind) return name;
  return "";
}

std::string formatBootRecord(const BootRecord& record) {
  std::string text(bootKindName(record.kind));
  // Slot and build are written together or not at all. A trial without a build is thus the single
  // word "trial", which parseBootRecord refuses.
  if (record.slot && record.build) {
    text += ' ';
    text += record.slot->letter();
    text += ' ';
    text += formatBuildId(*record.build);
  }
  return text;
}

std::optional<BootRecord> parseBootRecord(std::string_view text) {
  const std::vector<std::string_view> w = splitAtSpaces(text);
  BootRecord record;
  // A flag of its own is needed because a fresh record's kind is already confirmed: without it, an
  // unknown word would pass for a confirmed boot.
  bool known = false;
  for (const auto& [k, name] : kindNames)
    if (w[0] == name) record.kind = k, known = true;
  if (!known) return std::nullopt;
  if (record.kind == BootKind::other || record.kind == BootKind::rescue) {
    if (w.size() != 1) return std::nullopt;
    return record;
  }
  // The kind, the slot and the four fields of the build ID make six words. Fewer or more means
  // that the text is not one that formatBootRecord wrote for a slot.
  if (w.size() != 6) return std::nullopt;
  record.slot = Slot::fromLetter(w[1]);
  record.build = parseBuildId(w[2], w[3], w[4], w[5]);
  if (!record.slot || !record.build) return std::nullopt;
  return record;
}

std::vector<std::string> environmentWith(std::vector<std::string> env,
                                         const BootRecord& record) {
  const std::string name = prefix();
  // Every earlier value goes, not just the first, so the record added below is the only one the
  // init can find.
  std::erase_if(env, [&](const std::string& var) { return var.starts_with(name); });
  env.push_back(name + formatBootRecord(record));
  return env;
}

Result<std::optional<std::string>> processOneVariable(std::string_view name) {
  auto environ = readWholeFile(std::string(processOneEnvironPath));
  if (!environ.ok()) return environ.error();
  const std::string prefix = std::string(name) + "=";
  std::string_view rest = environ.value();
  // The kernel separates the variables with NUL bytes. The last one may lack its NUL: find then
  // gives npos, substr takes all that is left, and the whole rest is removed, which ends the loop.
  // The first match wins.
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    const std::string_view var = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (var.starts_with(prefix)) return std::optional<std::string>(var.substr(prefix.size()));
  }
  return std::optional<std::string>();
}

Result<std::optional<BootRecord>> readBootRecord() {
  auto value = processOneVariable(bootRecordVariable);
  if (!value.ok()) return value.error();
  // A missing variable is no error but an empty result. A value that does not parse gives the same
  // empty result, so callers cannot tell the two apart; only an unreadable environment is an
  // error.
  if (!value.value()) return std::optional<BootRecord>();
  return parseBootRecord(*value.value());
}
