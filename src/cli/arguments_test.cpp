/*
 * Checks parseArguments through tables of command lines, each row paired with the result it must
 * give. Rows hold owned strings, which views() turns into the string views the parser takes.
 * Accepted lines must fill the arguments and refused ones the usage error. The later tests follow
 * two things more closely: how a colour choice carries through, and how --fit reads its width and
 * switches.
 */
#include "arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace slotfit {
namespace {

using Form = Arguments::Form;

// The views point into args, so those strings must live until parsing is done. Passing a temporary
// within the same call is fine, since it lasts to the end of the full expression and the result
// holds its own strings.
std::vector<std::string_view> views(const std::vector<std::string>& args) {
  return {args.begin(), args.end()};
}

TEST(ParseArguments, Forms) {
  // Field for field what the parser must return, defaults included, so a value that leaks into the
  // wrong field fails the row.
  struct Case {
    std::vector<std::string> args;
    Form form;
    std::string directory;
    bool json;
    std::optional<std::string> keyFile;
    std::vector<std::string> paths;
  };
  // The less obvious rows fix where words end up. In "--report --key-file --json d" the word after
  // --key-file is its value, so the key file is "--json" and json stays false. After the path in
  // "--report a --json --" nothing is an option any more, so all three words are paths. In
  // "--restore -- --" the first "--" ends the options and the second is the file.
  const std::vector<Case> cases = {
      {{}, Form::Usage, "", false, std::nullopt, {}},
      {{"-h"}, Form::Help, "", false, std::nullopt, {}},
      {{"--help", "data"}, Form::Help, "", false, std::nullopt, {}},
      {{"--version"}, Form::Version, "", false, std::nullopt, {}},
      {{"data", "--report"}, Form::Dialogue, "data", false, std::nullopt, {}},
      {{"./--report"}, Form::Dialogue, "./--report", false, std::nullopt, {}},
      {{"--json"}, Form::Dialogue, "--json", false, std::nullopt, {}},
      {{"--report", "a.jsonl"}, Form::Report, "", false, std::nullopt, {"a.jsonl"}},
      {{"--report", "--json", "a", "b"}, Form::Report, "", true, std::nullopt, {"a", "b"}},
      {{"--report", "--key-file", "k", "--json", "d"}, Form::Report, "", true, "k", {"d"}},
      {{"--report", "--key-file", "--json", "d"}, Form::Report, "", false, "--json", {"d"}},
      // "--" ends the options; so does the first path.
      {{"--report", "--", "--json"}, Form::Report, "", false, std::nullopt, {"--json"}},
      {{"--report", "a", "--json", "--"}, Form::Report, "", false, std::nullopt, {"a", "--json", "--"}},
      {{"--report", "-", "b"}, Form::Report, "", false, std::nullopt, {"-", "b"}},
      {{"--check", "a"}, Form::Check, "", false, std::nullopt, {"a"}},
      {{"--check", "--key-file", "k", "--", "-x"}, Form::Check, "", false, "k", {"-x"}},
      {{"--restore", "data/a.jsonl"}, Form::Restore, "", false, std::nullopt, {"data/a.jsonl"}},
      {{"--restore", "--", "--json"}, Form::Restore, "", false, std::nullopt, {"--json"}},
      {{"--restore", "--", "--"}, Form::Restore, "", false, std::nullopt, {"--"}},
      {{"--restore", "-"}, Form::Restore, "", false, std::nullopt, {"-"}},
      // A value after "=", the first "=" only; --color=WHEN first and among the options.
      {{"--check", "--key-file=k=1", "a"}, Form::Check, "", false, "k=1", {"a"}},
      {{"--report", "--json", "--key-file=-", "a"}, Form::Report, "", true, "-", {"a"}},
      {{"--color=never", "data"}, Form::Dialogue, "data", false, std::nullopt, {}},
      {{"--color=auto", "--check", "--color=always", "a"}, Form::Check, "", false, std::nullopt, {"a"}},
      {{"--restore", "--color=never", "--", "a"}, Form::Restore, "", false, std::nullopt, {"a"}},
      {{"--color", "data"}, Form::Dialogue, "--color", false, std::nullopt, {}},
      {{"--color=never"}, Form::Usage, "", false, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    // Names the row's words in a failure message, as the whole table runs through one loop.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParsedArguments p = parseArguments(views(c.args));
    // These two must be ASSERT and not EXPECT: the lines below dereference p.arguments, and a
    // failed ASSERT leaves the test before they run.
    ASSERT_FALSE(p.usageError.has_value());
    ASSERT_TRUE(p.arguments.has_value());
    EXPECT_EQ(p.arguments->form, c.form);
    EXPECT_EQ(p.arguments->directory, c.directory);
    EXPECT_EQ(p.arguments->json, c.json);
    EXPECT_EQ(p.arguments->keyFile, c.keyFile);
    EXPECT_EQ(p.arguments->paths, c.paths);
  }
}

// Only the form is compared here, so that the right usage line can be chosen; the problem text is
// checked in the tests below.
TEST(ParseArguments, UsageErrorsNameTheirForm) {
  struct Case {
    std::vector<std::string> args;
    Form form;
  };
  // Rows fail for different reasons. In "--report --key-file k" the "k" is used up as the value
  // and no path is left. In "--restore a --" the path has already ended the options, so "--"
  // counts as a second file. "--fit --alloc-size 9 --alloc-size=9 a" is refused although both
  // widths agree. The bad colour before any form word is the one row that expects Usage.
  const std::vector<Case> cases = {
      {{"--report"}, Form::Report},
      {{"--report", "--json"}, Form::Report},
      {{"--report", "--"}, Form::Report},
      {{"--report", "--xml", "a"}, Form::Report},
      {{"--report", "-j", "a"}, Form::Report},
      {{"--report", "--key-file"}, Form::Report},
      {{"--report", "--key-file", "k"}, Form::Report},
      {{"--report", "--key-file", "k", "--key-file", "k", "a"}, Form::Report},
      {{"--report", "--check", "a"}, Form::Report},
      {{"--check"}, Form::Check},
      {{"--check", "--json", "a"}, Form::Check},
      {{"--check", "--key-file"}, Form::Check},
      {{"--check", "--report", "a"}, Form::Check},
      {{"--restore"}, Form::Restore},
      {{"--restore", "--"}, Form::Restore},
      {{"--restore", "a", "b"}, Form::Restore},
      {{"--restore", "--", "a", "b"}, Form::Restore},
      {{"--restore", "a", "--"}, Form::Restore},
      {{"--restore", "--json", "a"}, Form::Restore},
      {{"--restore", "--key-file", "k", "a"}, Form::Restore},
      {{"--restore", "-x"}, Form::Restore},
      {{"--check", "--key-file=", "a"}, Form::Check},
      {{"--check", "--color", "a"}, Form::Check},
      {{"--color=maybe", "data"}, Form::Usage},
      {{"--fit"}, Form::Fit},
      {{"--fit", "--dry-run"}, Form::Fit},
      {{"--fit", "--alloc-size"}, Form::Fit},
      {{"--fit", "--alloc-size=", "a"}, Form::Fit},
      {{"--fit", "--tightest", "--alloc-size", "9", "a"}, Form::Fit},
      {{"--fit", "--alloc-size", "9", "--alloc-size=9", "a"}, Form::Fit},
      {{"--fit", "--tightest=1", "a"}, Form::Fit},
      {{"--fit", "--key-file", "k", "a"}, Form::Fit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParsedArguments p = parseArguments(views(c.args));
    EXPECT_FALSE(p.arguments.has_value());
    ASSERT_TRUE(p.usageError.has_value());
    EXPECT_EQ(p.usageError->form, c.form);
  }
}

// A choice among a form's options replaces the one given before the form word: never followed by
// auto gives Auto.
TEST(ParseArguments, ColourTheLastChoiceWinsAndReachesUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    ColourChoice colour;
  };
  for (const Case& c : std::vector<Case>{{{"d"}, ColourChoice::Default},
                                         {{"--color=always", "d"}, ColourChoice::Always},
                                         {{"--color=never", "--report", "--color=auto", "a"}, ColourChoice::Auto},
                                         {{"--check", "--color=never", "a"}, ColourChoice::Never}}) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParsedArguments p = parseArguments(views(c.args));
    ASSERT_TRUE(p.arguments.has_value());
    EXPECT_EQ(p.arguments->colour, c.colour);
  }
  // The colour comes before the unknown option, so it must already be in the error when the parser
  // stops there.
  ParsedArguments p = parseArguments(views({"--check", "--color=never", "--xml", "a"}));
  ASSERT_TRUE(p.usageError.has_value());
  EXPECT_EQ(p.usageError->colour, ColourChoice::Never);
  EXPECT_EQ(p.usageError->problem, "slotfit: unknown option --xml");
}

TEST(ParseArguments, FitOptions) {
  // allocSize is 0 both when no width is given and when 0 is asked for; the first two rows cover
  // one case each.
  struct Case {
    std::vector<std::string> args;
    int64_t allocSize;
    bool tightest, dryRun, json;
    std::vector<std::string> paths;
  };
  // In the fourth row "--tightest" comes after "--", so it must turn up as a path while tightest
  // stays false. The last row shows that --tightest leaves allocSize at 0.
  for (const Case& c : std::vector<Case>{
           {{"--fit", "a"}, 0, false, false, false, {"a"}},
           {{"--fit", "--alloc-size", "0", "a", "b"}, 0, false, false, false, {"a", "b"}},
           {{"--fit", "--alloc-size=300", "--dry-run", "--json", "a"}, 300, false, true, true, {"a"}},
           {{"--fit", "--json", "--alloc-size", "2", "--", "--tightest"}, 2, false, false, true, {"--tightest"}},
           {{"--fit", "--tightest", "--dry-run", "a"}, 0, true, true, false, {"a"}},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParsedArguments p = parseArguments(views(c.args));
    ASSERT_TRUE(p.arguments.has_value());
    EXPECT_EQ(p.arguments->form, Form::Fit);
    EXPECT_EQ(p.arguments->allocSize, c.allocSize);
    EXPECT_EQ(p.arguments->tightest, c.tightest);
    EXPECT_EQ(p.arguments->dryRun, c.dryRun);
    EXPECT_EQ(p.arguments->json, c.json);
    EXPECT_EQ(p.arguments->paths, c.paths);
  }
  // A width that is neither 0 nor at least 2 is named.
  for (const char* bad : {"1", "-3", "x", "12k"}) {
    // Each bad value is tried as the next argument and after "=", because the parser fetches the
    // two in different ways.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--fit", "--alloc-size", bad, "a"},
                                                 {"--fit", std::string("--alloc-size=") + bad, "a"}}) {
      SCOPED_TRACE(::testing::PrintToString(args));
      ParsedArguments p = parseArguments(views(args));
      ASSERT_TRUE(p.usageError.has_value());
      EXPECT_EQ(p.usageError->form, Form::Fit);
      // The value appears in quotes, without the option's name, so both spellings give the same
      // text.
      EXPECT_EQ(p.usageError->problem, std::string("slotfit: invalid allocSize: \"") + bad + "\"");
    }
  }
}

}  // namespace
}  // namespace slotfit
