// SPDX-License-Identifier: GPL-2.0-or-later
// Drives the option parser with arbitrary argument vectors. The input is cut
// into arguments at NUL bytes (a real argv can hold no NUL), and every
// decision is checked against what must hold for any command line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "fuzz/check.h"

namespace {

// Each argument ends at a NUL; a last piece without one is an argument too,
// so every vector, empty arguments included, has exactly one encoding.
std::vector<std::string> splitArguments(std::string_view data) {
  std::vector<std::string> args;
  while (!data.empty()) {
    const size_t nul = data.find('\0');
    args.emplace_back(data.substr(0, nul));
    if (nul == std::string_view::npos) break;
    data.remove_prefix(nul + 1);
  }
  return args;
}

bool isOptionArgument(std::string_view arg) {
  return arg.size() >= 2 && arg[0] == '-' && arg != "--";
}

// The option name an argument spells: one or two dashes off, cut at "=".
std::string_view nameOf(std::string_view arg) {
  arg.remove_prefix(arg.size() >= 2 && arg[1] == '-' ? 2 : 1);
  return arg.substr(0, arg.find('=', 1));
}

bool isHelpName(std::string_view name) { return name == "h" || name == "help"; }

// Whether some argument naming h or help is reached while walking the
// options from the front, stepping over the value "-update NAME" consumes.
bool helpReached(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (!isOptionArgument(args[i])) return false;
    const std::string_view name = nameOf(args[i]);
    if (isHelpName(name)) return true;
    if (name == "update" && args[i].find('=', 1) == std::string::npos) ++i;
  }
  return false;
}

const char* boolWord(bool on) { return on ? "true" : "false"; }

// The same options spelled out in full, in both of the value forms.
std::vector<std::string> canonicalArguments(const Options& o, bool separate) {
  std::vector<std::string> args = {
      std::string("-version=") + boolWord(o.version),
      std::string("--setup=") + boolWord(o.setup),
      std::string("-rollback=") + boolWord(o.rollback),
      std::string("--status=") + boolWord(o.status),
  };
  if (separate) {
    args.push_back("--update");
    args.push_back(o.update);
  } else {
    args.push_back("-update=" + o.update);
  }
  return args;
}

bool containsArgument(const std::vector<std::string>& args,
                      std::string_view arg) {
  for (const auto& a : args)
    if (a == arg) return true;
  return false;
}

bool anyNewline(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a.find('\n') != std::string::npos) return true;
  return false;
}

void checkComplaint(const std::vector<std::string>& args,
                    const std::string& complaint) {
  const std::string_view c = complaint;
  // The complaint echoes an argument as typed in two of its forms, so a
  // line end can only come from an argument that holds one.
  if (!anyNewline(args)) CHECK(c.find('\n') == std::string_view::npos);

  constexpr std::string_view undefined = "flag provided but not defined: -";
  constexpr std::string_view syntax = "bad flag syntax: ";
  constexpr std::string_view needsArgument = "flag needs an argument: -";
  constexpr std::string_view badBoolean = "invalid boolean value \"";

  if (c.starts_with(undefined)) {
    const std::string_view name = c.substr(undefined.size());
    CHECK(!name.empty() && name.find('=') == std::string_view::npos);
    CHECK(!isHelpName(name));
    for (std::string_view known :
         {"version", "setup", "update", "rollback", "status"})
      CHECK(name != known);
    bool typed = false;
    for (const auto& a : args)
      typed |= isOptionArgument(a) && nameOf(a) == name;
    CHECK(typed);
  } else if (c.starts_with(syntax)) {
    const std::string_view arg = c.substr(syntax.size());
    CHECK(containsArgument(args, arg));
    CHECK(isOptionArgument(arg));
    const std::string_view rest = arg.substr(arg[1] == '-' ? 2 : 1);
    CHECK(!rest.empty() && (rest[0] == '-' || rest[0] == '='));
  } else if (c.starts_with(needsArgument)) {
    CHECK(c == "flag needs an argument: -update");
    CHECK(!args.empty() && nameOf(args.back()) == "update");
  } else if (c.starts_with(badBoolean)) {
    // The value is quoted, so nothing in it can break the line.
    CHECK(c.find('\n') == std::string_view::npos);
    bool named = false;
    for (std::string_view tail :
         {"\" for -version: parse error", "\" for -setup: parse error",
          "\" for -rollback: parse error", "\" for -status: parse error"})
      named |= c.ends_with(tail);
    CHECK(named);
  } else {
    CHECK(!"complaint with an unknown prefix");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> args = splitArguments(
      std::string_view(reinterpret_cast<const char*>(data), size));

  const ParsedOptions first = parseOptions(args);
  CHECK(first == parseOptions(args));

  switch (first.outcome) {
    case ParseOutcome::ok:
      CHECK(first.complaint.empty());
      for (bool separate : {false, true}) {
        const ParsedOptions again =
            parseOptions(canonicalArguments(first.options, separate));
        CHECK(again.outcome == ParseOutcome::ok);
        CHECK(again.options == first.options);
      }
      break;
    case ParseOutcome::help:
      CHECK(first.complaint.empty());
      CHECK(helpReached(args));
      break;
    case ParseOutcome::malformed:
      checkComplaint(args, first.complaint);
      break;
  }
  // A help request in front is answered before anything after it is read.
  if (!args.empty() && isOptionArgument(args[0]) && isHelpName(nameOf(args[0])))
    CHECK(first.outcome == ParseOutcome::help);
  return 0;
}
