/*
 * Builds the fixed texts the command prints about itself, each as one complete string ending in a
 * line feed, without looking at the arguments or writing anything. In main.cpp, runCommand asks
 * for them after chooseColours has run: a text that was requested goes to standard output, while
 * usageLineOf turns a usage error's form into the line for standard error. helpText puts usageLine
 * in front of the long description. The usage lines of the other forms are separate copies of
 * synopses also written out in that description, so a changed option has to be edited in both
 * places.
 */
#include "help.h"

#include <string_view>

#include "console.h"
#include "text.h"
#include "version.h"

namespace slotfit {
namespace {

// The named delimiter is needed because the text contains a closing parenthesis followed by a
// double quote, as in the jq filter, which would end an undelimited raw string. Backslashes stay
// as typed, so the \n in the printf examples is shown as two characters. The leading line feed
// leaves a blank line below the usage line. The examples follow the order of the prompts: in
// '1\nKEY\n\n' the 1 selects the file, KEY answers askForKey and the empty line makes
// rewriteDialogue skip. The grep pattern relies on checkLine's wording and drops "PATH: ok" with
// or without a note after it.
constexpr std::string_view kDescription = R"help(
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

Without prompts, for scripts, cron and monitoring (nothing is written):
  slotfit --report [--json] [--key-file FILE] [--] PATH...
  slotfit --check [--key-file FILE] [--] PATH...
Each PATH is a store file, or a directory standing for its entries named
*.jsonl that are not directories, in byte order. --report prints each
store's report as the dialogue does, through the suggested allocSize;
--json prints one JSON object per store and line instead. --check prints
"PATH: ok" or the store's problems: line lengths, vacant lines, record
errors, a size that is not a whole number of slots, an unfinished
rewrite, "key opens no record", "no store files" (a directory); an
encoded store's line ends with " (records not decrypted)" without a key.
--key-file FILE (or --key-file=FILE): the key text for encoded stores is
FILE's first line; without it their lines are only checked for the shape
of sealed records. Options come before the paths; -- ends them.
  */15 * * * * slotfit --check /srv/stores 2>&1 | grep -Ev ': ok( |$)' | logger -t slotfit
  slotfit --report --json /srv/stores | jq -r 'select(.in_slot_order | not) | "\(.path) \(.suggested_alloc_size // .error)"'

Rewrites without prompts, for a nightly job:
  slotfit --fit [--alloc-size N | --tightest] [--dry-run] [--json] [--] PATH...
Each store in turn, with the dialogue's guarantees: an unfinished rewrite
is put back first; the width is the suggested allocSize, --tightest the
widest data + 1, or --alloc-size N (0: the suggested); a store already in
slot order at that width, or without records, is left alone (no backup);
any other is rewritten, its previous content in FILE.bak. No key is
needed. --dry-run writes, restores and locks nothing and says what would
be done; --json prints one JSON object per store and line.
  30 2 * * * slotfit --fit /srv/stores >>/var/log/slotfit-fit.log 2>&1 || logger -t slotfit 'fit refused or failed'

After a crash: the next run that chooses the store puts back what an
unfinished rewrite left, from FILE.bak. When it cannot tell the store's
state but FILE.bak is the complete copy from before the rewrite, it says
so, and every rewrite of the store is refused until
  slotfit --restore [--] FILE
copies the present FILE to FILE.unfinished, puts FILE.bak back in its
place and removes FILE.journal; nothing is lost from either copy.

Options, recognised only as the first argument (after --color=WHEN):
  -h, --help   print this help
  --version    print the version
  --report, --check, --fit   the forms above
  --restore    put FILE.bak back after an unfinished rewrite
  --color=WHEN   auto, always or never; also among any form's options
A directory named like an option is reached as ./--help. After a form
word an unknown option is named: "slotfit: unknown option --bogus".

Colour: --color=always and never hold for both streams; under auto,
standard output and standard error each colour only a terminal. Without
--color the dialogue colours, everything else (the help and the usage
line too) is auto, and NO_COLOR set to a non-empty value turns colour
off; --json never colours.

Progress: a pass over more than 256 MiB (measuring lines, reading
records, backing up, writing, restoring) shows "STAGE... N%" on standard
error when it is a terminal, after "PATH: " in the forms with PATH...;
cut to the terminal's width and erased when the pass ends.

Exit status of the dialogue: 0 after a normal end (including cancel, a
skipped rewrite and no files found), 1 after the usage line or an error.
--report: 0 when every store was reported, 1 when any could not be, 2 for
a usage error or an unreadable key file. --check: 0 when every store is in
order, 1 when any needs attention, 2 when any could not be checked or for
a usage error. --fit: 0 when every store was rewritten or already in
slot order (a dry run: would be), 1 when any was refused or failed, 2 for
a usage error. --restore: 0 when the store was restored, 1 when it was not
(nothing changed), 2 for a usage error.

See slotfit(1) for the report lines and the rewrite's guarantees.
)help";

}  // namespace

// Besides heading the help, this line is printed alone for Form::Usage with status 1, and
// usageLineOf falls back to it, with status 2, for a form without a line of its own.
std::string usageLine() {
  return concat(style::Cyan, "Usage:", style::Reset, " slotfit <directory-with-jsonl-files>\n");
}

// runCommand puts the problem text, when there is one, on the line above and returns 2, so this
// has to read well both alone and below a message.
std::string reportUsageLine() {
  return concat(style::Cyan, "Usage:", style::Reset, " slotfit --report [--json] [--key-file FILE] [--] PATH...\n");
}

// No --json here, unlike the report line: runWithoutPrompts hands args.json to reportStore only.
std::string checkUsageLine() {
  return concat(style::Cyan, "Usage:", style::Reset, " slotfit --check [--key-file FILE] [--] PATH...\n");
}

// The bar separates alternatives, since --alloc-size and --tightest both decide the single width
// in FitRun.
std::string fitUsageLine() {
  return concat(style::Cyan, "Usage:", style::Reset,
                " slotfit --fit [--alloc-size N | --tightest] [--dry-run] [--json] [--] PATH...\n");
}

// A single FILE instead of PATH...: runRestore gets args.paths.front() and handles one store per
// run.
std::string restoreUsageLine() {
  return concat(style::Cyan, "Usage:", style::Reset, " slotfit --restore [--] FILE\n");
}

// Both parts bring their own line feeds, so nothing goes between them. Only the usage line uses
// style constants; the description is plain.
std::string helpText() { return concat(usageLine(), kDescription); }

// Uses no style constants, so the line does not depend on the --color choice.
std::string versionText() { return concat("slotfit ", kSlotfitVersion, "\n"); }

}  // namespace slotfit
