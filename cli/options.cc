// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/options.h"

#include <array>
#include <variant>

#include "base/text.h"

namespace {

// An option is a boolean or a text by the type of the field it sets.
using Field = std::variant<bool Options::*, std::string Options::*>;

// The member type held in `field` also decides how an option is read: a boolean may stand alone, a
// text needs a value.
struct OptionInfo {
  std::string_view name;
  Field field;
  std::string_view help;
};

// The one list of options: the parser sets fields through it and the usage
// lists it, in this order, which is sorted by name.
constexpr std::array<OptionInfo, 5> optionTable = {{
    {"rollback", &Options::rollback, "Revert to previous slot"},
    {"setup", &Options::setup, "Configure A/B structure from current binary"},
    {"status", &Options::status, "Show A/B slot status"},
    {"update", &Options::update,
     "Update init with new binary (path to new binary)"},
    {"version", &Options::version, "Print version and exit"},
}};

bool isBoolean(const OptionInfo& info) {
  return std::holds_alternative<bool Options::*>(info.field);
}

// Matches the whole name, case included. The pointer refers to the static table, so it stays
// valid; null means the name is not listed.
const OptionInfo* findOption(std::string_view name) {
  for (const auto& info : optionTable)
    if (info.name == name) return &info;
  return nullptr;
}

// The comma expressions assign `value` and then return true. An unknown word returns false and
// leaves `value` as it was.
bool parseBoolWord(std::string_view word, bool& value) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (word == t) return value = true, true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (word == f) return value = false, true;
  return false;
}

// Works on its own copy and keeps the options read before the error, so callers must check the
// outcome before using them.
ParsedOptions malformed(ParsedOptions parsed, std::string complaint) {
  parsed.outcome = ParseOutcome::malformed;
  parsed.complaint = std::move(complaint);
  return parsed;
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // The length test comes first because arg[1] is read next. An empty argument, a lone "-" or a
    // plain word ends parsing without an error.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string_view name = arg.substr(dashes);
    // After the dashes are cut, "---x" leaves "-x" and "-=x" leaves "=x"; neither can be a name.
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return malformed(parsed, "bad flag syntax: " + std::string(arg));

    bool hasValue = false;
    std::string_view value;
    // A name cannot begin with "=", so the search starts at its second byte.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      // The value is cut first, while `eq` still indexes the full text: "update=a=b" gives the
      // value "a=b" and then the name "update".
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    const OptionInfo* info = findOption(name);
    if (info == nullptr) {
      // Help is not in the table, so it is recognised only after the lookup fails. A value is
      // ignored, as in "-help=1", and later arguments are not examined.
      if (name == "help" || name == "h") {
        parsed.outcome = ParseOutcome::help;
        return parsed;
      }
      return malformed(parsed,
                       "flag provided but not defined: -" + std::string(name));
    }

    if (isBoolean(*info)) {
      bool on = true;
      // A bare boolean means true. Only a value after "=" is parsed; in "-status false" the word
      // "false" is left for the next round, where it ends parsing.
      if (hasValue && !parseBoolWord(value, on))
        return malformed(parsed, "invalid boolean value " +
                                     quote(value) + " for -" +
                                     std::string(name) + ": parse error");
      parsed.options.*std::get<bool Options::*>(info->field) = on;
      continue;
    }

    if (!hasValue) {
      if (i + 1 == args.size())
        return malformed(parsed,
                         "flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like, so "-update -status" sets the path to
      // "-status". Advancing `i` keeps it from being parsed again as an option.
      value = args[++i];
    }
    // Copies the text out of the argument view. A repeated option overwrites the earlier value,
    // even with an empty one.
    parsed.options.*std::get<std::string Options::*>(info->field) =
        std::string(value);
  }
  return parsed;
}

std::string usageText(std::string_view program) {
  std::string text = "Usage: ";
  text += program;
  text += " [option]\n\nOptions:\n";
  for (const auto& info : optionTable) {
    text += "  -";
    text += info.name;
    if (!isBoolean(info)) text += " string";
    text += "\n    \t";
    text += info.help;
    text += '\n';
  }
  return text;
}
