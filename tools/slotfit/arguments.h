// The command line: which form a run takes and what it was given.
//
// Only the first argument can be an option of the command itself. "-h",
// "--help" and "--version" print texts; "--report" and "--check" start the
// forms without prompts, which take their options before the paths:
//   slotfit --report [--json] [--key-file FILE] [--] PATH...
//   slotfit --check [--key-file FILE] [--] PATH...
// "--" ends the options; the first argument that is not an option does too.
// "--restore" takes exactly one store file, after an optional "--":
//   slotfit --restore [--] FILE
// Any other first argument is the dialogue's directory, as typed, so a
// directory named like an option is reached as ./--report.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace slotfit {

struct Arguments {
  enum class Form { Usage, Help, Version, Dialogue, Report, Check, Restore };
  Form form = Form::Usage;
  std::string directory;               // Dialogue
  bool json = false;                   // Report
  std::optional<std::string> keyFile;  // Report, Check
  std::vector<std::string> paths;      // Report, Check: at least one; Restore: exactly one
};

// A usage error of --report, --check or --restore: the form it was for, so
// the right usage line can be printed.
struct UsageError {
  Arguments::Form form;
};

// The arguments after the command name. No argument at all is Form::Usage
// (the dialogue's usage line); a malformed --report or --check command line
// (an unknown option, --json with --check, --key-file without its value or
// given twice, no PATH) is a UsageError, and so is a --restore command line
// with other than one FILE or with an option (other than one leading "--").
struct ParsedArguments {
  std::optional<Arguments> arguments;
  std::optional<UsageError> usageError;
};
ParsedArguments parseArguments(const std::vector<std::string_view>& args);

}  // namespace slotfit
