// The command line: which form a run takes and what it was given.
//
// Only the first argument can be an option of the command itself. "-h",
// "--help" and "--version" print texts; "--report" and "--check" start the
// forms without prompts, which take their options before the paths:
//   slotfit --report [--json] [--key-file FILE] [--] PATH...
//   slotfit --check [--key-file FILE] [--] PATH...
// "--fit" rewrites the stores it is given without asking anything:
//   slotfit --fit [--alloc-size N | --tightest] [--dry-run] [--json] [--] PATH...
// with N as the next argument or after "=" (--alloc-size=N).
// "--" ends the options; the first argument that is not an option does too.
// An option that takes a value has it as the next argument or after "="
// (--key-file=FILE). "--restore" takes exactly one store file, after an
// optional "--":
//   slotfit --restore [--] FILE
// "--color=WHEN" (auto, always or never) may come first, before the
// dialogue's directory or a form word, and among any form's options. Any
// other first argument is the dialogue's directory, as typed, so a
// directory named like an option is reached as ./--report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace slotfit {

// --color=WHEN; Default when not given (each form then has its own).
enum class ColourChoice { Default, Auto, Always, Never };

struct Arguments {
  enum class Form { Usage, Help, Version, Dialogue, Report, Check, Restore, Fit };
  Form form = Form::Usage;
  ColourChoice colour = ColourChoice::Default;
  std::string directory;               // Dialogue
  bool json = false;                   // Report, Fit
  std::optional<std::string> keyFile;  // Report, Check
  std::vector<std::string> paths;      // Report, Check, Fit: at least one; Restore: exactly one
  int64_t allocSize = 0;               // Fit: the width asked for, 0 for the suggested one
  bool tightest = false;               // Fit: the widest data + 1
  bool dryRun = false;                 // Fit
};

// A usage error: the form it was for, so the right usage line can be
// printed (Usage for a bad --color before any form word), the line to print
// before it ("slotfit: unknown option --bogus", or empty), and the colour
// asked for before the error, if any.
struct UsageError {
  Arguments::Form form;
  std::string problem;
  ColourChoice colour = ColourChoice::Default;
};

// The arguments after the command name. No argument at all is Form::Usage
// (the dialogue's usage line); a malformed --report or --check command line
// (an unknown option, --json with --check, --key-file without its value or
// given twice, no PATH) is a UsageError, and so is a --restore command line
// with other than one FILE or with an option (other than one leading "--"
// and --color), a --color whose WHEN is missing or unknown, and a --fit
// command line with an unknown option, no PATH, --alloc-size without its
// value, given twice or with --tightest, or a value that is neither 0 nor
// an integer of at least 2 (named in `problem`).
struct ParsedArguments {
  std::optional<Arguments> arguments;
  std::optional<UsageError> usageError;
};
ParsedArguments parseArguments(const std::vector<std::string_view>& args);

}  // namespace slotfit
