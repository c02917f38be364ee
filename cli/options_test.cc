// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/options.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/messages.h"

// Found by gtest through the type's namespace, so that a failed comparison
// shows every field.
void PrintTo(const Options& o, std::ostream* os) {
  *os << "{version " << o.version << ", setup " << o.setup << ", update "
      << testing::PrintToString(o.update) << ", rollback " << o.rollback
      << ", status " << o.status << "}";
}

namespace {

// One command line and its expected result. `outcome` selects which of the two last fields the
// test compares.
struct ParseCase {
  std::string name;
  std::vector<std::string> args;
  ParseOutcome outcome;
  Options options;        // checked only when the outcome is ok
  std::string complaint;  // checked only when the outcome is malformed
};

// Takes the values in the member order of Options, because the aggregate is filled by position.
// Four of the five are booleans, so reordering the members could swap their meaning here without a
// compile error.
Options opts(bool version, bool setup, std::string update, bool rollback,
             bool status) {
  return Options{version, setup, std::move(update), rollback, status};
}

// Must stay above parseCases: both are initialised at run time in the order they appear, and the
// table copies this value while it is built.
const Options none{};

// Expects a complete Options value, so a case also fails when an option it did not name gets set.
ParseCase ok(std::string name, std::vector<std::string> args, Options o) {
  return {std::move(name), std::move(args), ParseOutcome::ok, std::move(o), ""};
}
// The `none` here is a filler and not an expectation, since options are not compared for help.
ParseCase help(std::string name, std::vector<std::string> args) {
  return {std::move(name), std::move(args), ParseOutcome::help, none, ""};
}
// The complaint must match exactly and has no line end; the entry adds that when printing.
ParseCase bad(std::string name, std::vector<std::string> args,
              std::string complaint) {
  return {std::move(name), std::move(args), ParseOutcome::malformed, none,
          std::move(complaint)};
}

// Turns the outcome into a word so that a failed comparison reads "help" against "ok" instead of
// showing bare enum values.
std::string outcomeName(ParseOutcome o) {
  switch (o) {
    case ParseOutcome::ok: return "ok";
    case ParseOutcome::help: return "help";
    case ParseOutcome::malformed: return "malformed";
  }
  return "?";
}

// The cases fall into three groups by outcome, and many pin down which rule wins when two could
// apply. For example, {"-update", "--", "-setup"} gives the path "--" and still sets setup,
// because the value is consumed before "--" could end the options. {"-bogus", "-help"} is
// malformed while {"-help", "-bogus"} is help, since the first argument that decides the outcome
// stops the parser. Pairs such as "-status=true" and "-status=0" check that the later value
// replaces the earlier one.
const std::vector<ParseCase> parseCases = {
    ok("NoArguments", {}, none),
    ok("Version", {"-version"}, opts(true, false, "", false, false)),
    ok("TwoDashesMeanTheSame", {"--rollback"},
       opts(false, false, "", true, false)),
    ok("SeveralBooleans", {"-setup", "--status", "-version"},
       opts(true, true, "", false, true)),
    ok("UpdateWithEquals", {"-update=/tmp/new-init"},
       opts(false, false, "/tmp/new-init", false, false)),
    ok("UpdateWithEqualsTwoDashes", {"--update=/tmp/x"},
       opts(false, false, "/tmp/x", false, false)),
    ok("UpdateValueKeepsLaterEquals", {"-update=a=b"},
       opts(false, false, "a=b", false, false)),
    ok("UpdateNextArgument", {"-update", "/tmp/new-init"},
       opts(false, false, "/tmp/new-init", false, false)),
    ok("UpdateTakesAnOptionLookingArgument", {"-update", "-status"},
       opts(false, false, "-status", false, false)),
    ok("UpdateTakesDoubleDashAndParsingGoesOn", {"-update", "--", "-setup"},
       opts(false, true, "--", false, false)),
    ok("UpdateTakesHelpWord", {"-update", "-h"},
       opts(false, false, "-h", false, false)),
    ok("UpdateTakesEmptyNextArgument", {"-update", "", "-status"},
       opts(false, false, "", false, true)),
    ok("UpdateEmptyAfterEquals", {"-update="}, none),
    ok("UpdateEmptyThenStatus", {"-update=", "-status"},
       opts(false, false, "", false, true)),
    ok("BooleanWithFalseValue", {"-status=false"}, none),
    ok("SeparateWordIsNotABooleanValue", {"-status", "false", "-setup"},
       opts(false, false, "", false, true)),
    ok("StopsAtFirstNonOption", {"-status", "extra", "-rollback"},
       opts(false, false, "", false, true)),
    ok("NonOptionFirst", {"extra", "-status"}, none),
    ok("StopsAtLoneDash", {"-status", "-", "-setup"},
       opts(false, false, "", false, true)),
    ok("DoubleDashFirst", {"--", "-status"}, none),
    ok("DoubleDashHidesBadOption", {"-setup", "--", "-bogus"},
       opts(false, true, "", false, false)),
    ok("DoubleDashHidesHelp", {"--", "-h"}, none),
    ok("LaterBooleanWins", {"-status=true", "-status=0"}, none),
    ok("LaterBareBooleanWins", {"-status=F", "-status"},
       opts(false, false, "", false, true)),
    ok("LaterUpdateWins", {"-update=/a", "-update", "/b"},
       opts(false, false, "/b", false, false)),
    ok("LaterEmptyUpdateWins", {"-update=/a", "-update="}, none),

    help("OneDashH", {"-h"}),
    help("TwoDashesH", {"--h"}),
    help("OneDashHelp", {"-help"}),
    help("TwoDashesHelp", {"--help"}),
    help("HelpWithValue", {"-help=1"}),
    help("HWithValue", {"--h=maybe"}),
    help("HelpAfterOptions", {"-version", "-setup", "-h"}),
    help("HelpBeforeMalformed", {"-help", "-bogus"}),
    help("HelpBeforeMissingArgument", {"--h", "-update"}),

    bad("UndefinedName", {"-bogus"}, "flag provided but not defined: -bogus"),
    bad("UndefinedNameTwoDashesWithValue", {"--bogus=1"},
        "flag provided but not defined: -bogus"),
    bad("UndefinedNameEmptyValue", {"-bogus="},
        "flag provided but not defined: -bogus"),
    bad("NamesAreCaseSensitive", {"-Status"},
        "flag provided but not defined: -Status"),
    bad("HelpNamesAreExact", {"-hh"}, "flag provided but not defined: -hh"),
    bad("UndefinedAfterVersion", {"-version", "-bogus"},
        "flag provided but not defined: -bogus"),
    bad("MalformedBeforeHelp", {"-bogus", "-help"},
        "flag provided but not defined: -bogus"),
    bad("BadSyntaxBeforeHelp", {"---x", "-h"}, "bad flag syntax: ---x"),
    bad("ThreeDashes", {"---x"}, "bad flag syntax: ---x"),
    bad("FourDashes", {"----"}, "bad flag syntax: ----"),
    bad("EqualsAfterOneDash", {"-=x"}, "bad flag syntax: -=x"),
    bad("EqualsAfterTwoDashes", {"--=x"}, "bad flag syntax: --=x"),
    bad("DashEquals", {"-="}, "bad flag syntax: -="),
    bad("UpdateLast", {"-update"}, "flag needs an argument: -update"),
    bad("UpdateLastTwoDashes", {"-status", "--update"},
        "flag needs an argument: -update"),
    bad("BooleanMaybe", {"-status=maybe"},
        "invalid boolean value \"maybe\" for -status: parse error"),
    bad("BooleanEmpty", {"-status="},
        "invalid boolean value \"\" for -status: parse error"),
    bad("BooleanYes", {"--version=yes"},
        "invalid boolean value \"yes\" for -version: parse error"),
    bad("BooleanMixedCase", {"-setup=TRue"},
        "invalid boolean value \"TRue\" for -setup: parse error"),
    bad("BooleanTwo", {"-rollback=2"},
        "invalid boolean value \"2\" for -rollback: parse error"),
    bad("BooleanValueWithTab", {"-status=a\tb"},
        "invalid boolean value \"a\\tb\" for -status: parse error"),
    bad("BooleanValueNotUtf8", {"-status=\xff"},
        "invalid boolean value \"\\xff\" for -status: parse error"),
    bad("BooleanValueWithQuoteAndBackslash", {"-status=a\"b\\"},
        "invalid boolean value \"a\\\"b\\\\\" for -status: parse error"),
    bad("BadBooleanStopsBeforeHelp", {"-status=on", "-h"},
        "invalid boolean value \"on\" for -status: parse error"),
};

// Lets gtest show the failing command line instead of the raw bytes of the struct. It is found
// through the namespace of ParseCase, so it has to stay in the same one.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name << " {";
  // The quotes keep empty arguments visible: UpdateTakesEmptyNextArgument prints "-update" ""
  // "-status".
  for (const auto& arg : c.args) *os << " \"" << arg << "\"";
  *os << " }";
}

// Needs no state of its own; it only ties the parameter type to the tests, which run once per
// table entry.
class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, Outcome) {
  const ParseCase& c = GetParam();
  ParsedOptions parsed = parseOptions(c.args);
  // Stops at a wrong outcome, because the fields compared below have no meaning for a different
  // one.
  ASSERT_EQ(outcomeName(parsed.outcome), outcomeName(c.outcome));
  if (c.outcome == ParseOutcome::malformed) {
    // The options are left unchecked here: in UndefinedAfterVersion the parser has already set
    // version when it meets "-bogus", so they would not equal `none`.
    EXPECT_EQ(parsed.complaint, c.complaint);
    return;
  }
  // Help ends here for the same reason. HelpAfterOptions leaves version and setup set in the
  // result, and the caller prints the usage without looking at them.
  if (c.outcome != ParseOutcome::ok) return;
  EXPECT_EQ(parsed.options, c.options);
}

INSTANTIATE_TEST_SUITE_P(
    Args, ParseTest, testing::ValuesIn(parseCases),
    [](const testing::TestParamInfo<ParseCase>& info) {
      // The case name becomes part of the gtest name, so it must be unique in the table and use
      // only letters, digits and underscores.
      return info.param.name;
    });

// A spelling the parser accepts after "=" and the boolean it must produce.
struct BoolWord {
  std::string word;
  bool value;
};

// Shows just the word in test listings and failures.
void PrintTo(const BoolWord& w, std::ostream* os) { *os << w.word; }

// A separate fixture, since a parameterised fixture is bound to one parameter type.
class BooleanWordTest : public testing::TestWithParam<BoolWord> {};

// Each word is tried against the opposite starting value, so that a word
// that is silently ignored cannot pass.
TEST_P(BooleanWordTest, SetsTheOption) {
  const BoolWord& w = GetParam();
  // For "0" the arguments become "-status" and "-status=0", so status has to go from true to
  // false. Without the first argument, every false word would match the default of the field and
  // prove nothing.
  const std::string before = w.value ? "-status=false" : "-status";
  ParsedOptions parsed = parseOptions({before, "-status=" + w.word});
  // The complaint is added to the failure text, so a rejected word explains itself.
  ASSERT_EQ(outcomeName(parsed.outcome), "ok") << parsed.complaint;
  EXPECT_EQ(parsed.options.status, w.value);
}

INSTANTIATE_TEST_SUITE_P(
    Words, BooleanWordTest,
    testing::Values(BoolWord{"1", true}, BoolWord{"t", true},
                    BoolWord{"T", true}, BoolWord{"TRUE", true},
                    BoolWord{"true", true}, BoolWord{"True", true},
                    BoolWord{"0", false}, BoolWord{"f", false},
                    BoolWord{"F", false}, BoolWord{"FALSE", false},
                    BoolWord{"false", false}, BoolWord{"False", false}),
    [](const testing::TestParamInfo<BoolWord>& info) {
      // The suffix puts the expected value in the test name, such as "T_true" or "0_false".
      return info.param.word + (info.param.value ? "_true" : "_false");
    });

// The expected text is the one the end-to-end tests hold the binary to.
TEST(UsageTest, ListsOptionsSortedWithHelpTexts) {
  EXPECT_EQ(usageText("slotflip"), support::usageText("slotflip"));
}

// Uses a path as the program name to check that it appears unchanged, without being cut down to
// its last component.
TEST(UsageTest, NamesTheProgramAsInvoked) {
  const std::string text = usageText("./build/slotflip");
  // Takes the first line with its line end. If there were no line end, npos + 1 would wrap to 0
  // and the empty result would fail the comparison.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "Usage: ./build/slotflip [option]\n");
}

}  // namespace
