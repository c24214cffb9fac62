// The command's own texts: the usage line, the --help text and the --version
// line, each ready to be written to standard output as one message.
#pragma once

#include <string>

namespace slotfit {

// "\x1b[36mUsage:\x1b[0m slotfit <directory-with-jsonl-files>\n".
std::string usageLine();

// The usage lines of the forms without prompts, for their usage errors:
// "Usage: slotfit --report [--json] [--key-file FILE] [--] PATH...\n" and
// "Usage: slotfit --check [--key-file FILE] [--] PATH...\n", "Usage:" in Cyan.
std::string reportUsageLine();
std::string checkUsageLine();
// "Usage: slotfit --restore [--] FILE\n", "Usage:" in Cyan.
std::string restoreUsageLine();
// "Usage: slotfit --fit [--alloc-size N | --tightest] [--dry-run] [--json] [--] PATH...\n".
std::string fitUsageLine();

// The usage line, then what the tool does, its dialogue, scripting through
// standard input and the exit statuses.
std::string helpText();

// "slotfit <version>\n", the version the build was made from.
std::string versionText();

}  // namespace slotfit
