// SPDX-License-Identifier: GPL-2.0-or-later
// The command line: the five options, the rules for reading them, and the
// usage text. Parsing is pure (no output, no exit) so that the entry decides
// what to print and how to end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct Options {
  bool version = false;
  bool setup = false;
  std::string update;
  bool rollback = false;
  bool status = false;

  bool operator==(const Options&) const = default;
};

enum class ParseOutcome {
  ok,         // options read; the rest of the arguments are ignored
  help,       // -h / -help: print the usage, exit 0
  malformed,  // print `complaint`, then the usage, exit 2
};

struct ParsedOptions {
  ParseOutcome outcome = ParseOutcome::ok;
  Options options;
  std::string complaint;  // one line without its line end

  bool operator==(const ParsedOptions&) const = default;
};

// ARGS are the arguments after the program name.
ParsedOptions parseOptions(const std::vector<std::string>& args);

// The usage text for PROGRAM (the name the tool was invoked as).
std::string usageText(std::string_view program);
