// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/spent_boots.h"

#include <vector>

#include "base/sys.h"
#include "base/text.h"
#include "fileops/durable_write.h"
#include "guard/layout.h"
#include "guard/unusable_names.h"
#include "slots/slots.h"

namespace {

// Keeps the record of boots made since no build was left as four lines of text. writeSpentBoots
// formats and replaces the file, and readSpentBoots loads and parses it, telling an absent record
// from one it cannot read. The parser takes the lines in the order the formatter writes them, so a
// change to one needs the same change in the other, and a new header number if the format differs.
constexpr std::string_view header = "slotflip-guard spent 1";
constexpr size_t sizeLimit = 4 << 10;

}  // namespace

std::string formatSpentBoots(const SpentBoots& spent) {
  std::string out(header);
  out += '\n';
  for (Slot slot : {Slot::a, Slot::b}) {
    const auto& build = spent.builds[slot.index()];
    out += "slot " + slot.letter() + " " + (build ? formatBuildId(*build) : "none") + "\n";
  }
  out += "boots " + std::to_string(spent.boots) + "\n";
  return out;
}

Result<SpentBoots> parseSpentBoots(std::string_view content) {
  // Exactly four lines, in the order formatSpentBoots writes them.
  std::vector<std::string_view> lines;
  while (!content.empty()) {
    const size_t end = content.find('\n');
    // A last line cut short is refused, so that "boots 12" left from "boots 120" cannot pass as a
    // count.
    if (end == std::string_view::npos) return errorf("the last line has no line end");
    lines.push_back(content.substr(0, end));
    content.remove_prefix(end + 1);
  }
  if (lines.size() != 4 || lines[0] != header) return errorf("not a record of spent boots");
  SpentBoots spent;
  for (Slot slot : {Slot::a, Slot::b}) {
    const std::vector<std::string_view> w = splitAtSpaces(lines[1 + slot.index()]);
    if (w[0] != "slot" || w.size() < 3 || w[1] != slot.letter())
      return errorf("line " + std::to_string(2 + slot.index()) + ": not slot " + slot.letter());
    if (w.size() == 3 && w[2] == "none") continue;
    // Six words are "slot", the letter and the four fields of a build; any other number is
    // malformed.
    auto build = w.size() == 6 ? parseBuildId(w[2], w[3], w[4], w[5]) : std::nullopt;
    if (!build) return errorf("line " + std::to_string(2 + slot.index()) + ": malformed build");
    spent.builds[slot.index()] = *build;
  }
  const std::vector<std::string_view> w = splitAtSpaces(lines[3]);
  auto boots = w.size() == 2 && w[0] == "boots" ? parseCount(w[1]) : std::nullopt;
  if (!boots) return errorf("line 4: malformed count");
  spent.boots = *boots;
  return spent;
}

Result<std::optional<SpentBoots>> readSpentBoots() {
  const std::string path(guardSpentPath);
  auto content = readSmallRegularFile(path, sizeLimit);
  if (!content.ok()) {
    // ENOENT alone does not prove that there is no record: a symbolic link whose target is gone
    // exists as a name, and lstat finds it. That case is reported as an error, not as none.
    if (content.error().code == ENOENT && !lstatPath(path).ok())
      return std::optional<SpentBoots>();
    return wrap("guard spent boots", content.error());
  }
  auto spent = parseSpentBoots(content.value());
  if (!spent.ok()) return wrap("guard spent boots " + path, spent.error());
  return std::optional<SpentBoots>(spent.value());
}

Status writeSpentBoots(const SpentBoots& spent,
                       const std::function<void(const std::string&)>& report) {
  // If the names cannot be cleared, nothing is written.
  if (Status cleared = moveAsideUnusableNames(report, spentFile); !cleared.ok()) return cleared;
  return writeFileDurably(std::string(guardSpentPath), std::string(guardSpentTmpPath),
                          formatSpentBoots(spent));
}
