/*
 * Builds the texts for usage, help and version as strings and prints nothing itself. The usage
 * lines read the styles at each call, so colour must be turned off before they are built, not just
 * before they are printed.
 */
#include "help.h"

#include <string_view>

#include "console.h"
#include "text.h"

namespace slotfit {
namespace {

// A raw string, so the \n in the printf examples stays a backslash and an n, as the shell user
// must type it. The text begins with a line feed, because the literal opens at the end of this
// line.
constexpr std::string_view kDescription = R"(
Examines one store file of a slot-padded JSON Lines record store and can
rewrite it at a new slot width (allocSize: bytes per record line, line feed
included).

The dialogue:
  1. Lists the *.jsonl files in the directory and asks for one, by number
     or by name (empty answer: cancel).
  2. Measures the file's lines. If its records look encoded, asks for the
     key text (not echoed on a terminal; empty answer: no record analysis).
  3. Prints the report: line layout, then records, field counts, schemas.
  4. Suggests an allocSize and asks for a new one (empty answer: skip,
     0: the suggestion). The previous content is saved as FILE.bak first,
     vacant lines are dropped, and a width that would cut data is refused.

Scripting: the answers are read from standard input, one per line:
  printf '1\n\n' | slotfit data          examine file 1, skip the rewrite
  printf '2\n0\n' | slotfit data         rewrite file 2 at the suggestion
  printf '1\nKEY\n\n' | slotfit data     file 1 is encoded: key text KEY

Options, recognised only as the first argument:
  -h, --help   print this help
  --version    print the version
A directory named like an option is reached as ./--help.

Exit status: 0 after a normal end (including cancel, a skipped rewrite and
no files found), 1 after the usage line or an error.

See slotfit(1) for the report lines and the rewrite's guarantees.
)";

}  // namespace

std::string usageLine() {
  return concat(style::Cyan, "Usage:", style::Reset, " slotfit <directory-with-jsonl-files>\n");
}

std::string reportUsageLine() {
  return concat(style::Cyan, "Usage:", style::Reset, " slotfit --report [--json] [--key-file FILE] [--] PATH...\n");
}

// The same pattern as reportUsageLine, but without --json, which this form does not list.
std::string checkUsageLine() {
  return concat(style::Cyan, "Usage:", style::Reset, " slotfit --check [--key-file FILE] [--] PATH...\n");
}

// The line feed ending the usage line and the one opening the description together leave one blank
// line between them.
std::string helpText() { return concat(usageLine(), kDescription); }

// Uses no style, so the output is the same plain line whether colour is on or off.
std::string versionText() { return concat("slotfit ", SLOTFIT_VERSION, "\n"); }

}  // namespace slotfit
