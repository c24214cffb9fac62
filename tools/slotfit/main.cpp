// slotfit DIR: the dialogue. Lists DIR's store files, asks for one, measures
// it, reads its records (asking for the key when they look encoded), prints
// the report, and offers to rewrite it at a new slot width.
// `slotfit --report` and `--check` run the same stages over the stores they
// are given without asking anything; `-h`, `--help` and `--version` print the
// texts of help.h instead.
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.h"
#include "console.h"
#include "error.h"
#include "file_stats.h"
#include "help.h"
#include "key_file.h"
#include "paths.h"
#include "record_analysis.h"
#include "report.h"
#include "rewrite_journal.h"
#include "slot_layout.h"
#include "slot_rewrite.h"
#include "store_list.h"
#include "termination_signals.h"
#include "text.h"

namespace slotfit {
namespace {

using namespace style;

std::string errorLine(const Error& e) { return concat(Red, "Error:", Reset, " ", e.message(), "\n"); }

// The record pass's failure, as the dialogue prints it.
std::string recordPassErrorLine(bool withKey, const Error& e) {
  return concat(Red, withKey ? "Decrypt/JSON analyze error:" : "JSON analyze error:", Reset, " ", e.message(), "\n");
}

// A key text, wiped however the scope ends, also when something throws.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { OPENSSL_cleanse(text.data(), text.size()); }
};

// The chosen path for an answer: a number from 1 to the count, else the first
// path whose last element is the answer byte for byte; empty when none.
std::string choosePath(const std::vector<std::string>& paths, const std::string& input) {
  std::optional<int64_t> number = parseInt64(input);
  if (number && *number >= 1 && *number <= static_cast<int64_t>(paths.size())) {
    return paths[static_cast<size_t>(*number - 1)];
  }
  for (const std::string& path : paths) {
    if (lastElement(path) == input) return path;
  }
  return {};
}

// Reads the records: with the key for a file judged encoded (skipped on an
// empty key answer), without for a plain file. Failures are printed, not
// returned: the report goes on from the values at hand.
void recordPass(FileSystem& fs, const std::string& path, fileStats& stats, AnswerReader& reader) {
  if (!stats.ProbablyBase64) {
    Error e = fillDecryptedJSONStats(fs, path, "", stats);
    if (e.failed()) err(recordPassErrorLine(false, e));
    return;
  }
  out(concat("\n", Yellow,
             "File looks encoded. If it was encrypted with Encode/EncodeKey, you can enter the key to "
             "analyze JSON fields.",
             Reset, "\n"));
  out(concat(Cyan, "Encode key (press Enter to skip): ", Reset));
  std::string keyLine = reader.readSecretAnswer();
  const WipeOnExit wipe{keyLine};
  if (keyLine.empty()) return;
  Error e = fillDecryptedJSONStats(fs, path, keyLine, stats);
  if (e.failed()) err(recordPassErrorLine(true, e));
}

// Suggests MaxLen + 1, asks for the new allocSize and rewrites the file.
Error rewriteDialogue(const std::string& path, const fileStats& stats, AnswerReader& reader) {
  const int64_t recommendedAlloc = stats.MaxLen + 1;
  out(suggestionLine(stats));
  out(concat(Cyan, "Enter new allocSize", Reset, " (empty to skip, 0 to use suggested): "));
  std::string answer = reader.readAnswer();
  if (answer.empty()) {
    out(concat(Yellow, "Skipped slotfit.", Reset, "\n"));
    return {};
  }
  int64_t targetAlloc = recommendedAlloc;
  if (answer != "0") {
    std::optional<int64_t> value = parseInt64(answer);
    if (!value || *value < 2) return Error::make("invalid allocSize: " + quote(answer));
    targetAlloc = *value;
  }
  Result<RewriteOutcome> done = slotfitFile(path, stats, targetAlloc);
  if (!done.ok()) return done.error();
  switch (done.value().kind) {
    case RewriteOutcome::Kind::EmptyFile:
      out(concat(Yellow, "File is empty, nothing to slotfit.", Reset, "\n"));
      break;
    case RewriteOutcome::Kind::Rewritten:
      out(concat(Green, "Backup saved", Reset, " to ", done.value().backup, "\n"));
      out(concat(Green, "Slotfit completed.", Reset, " File updated: ", path, "\n"));
      break;
    case RewriteOutcome::Kind::Interrupted:
      // The held signal ends the run here, as it would have on arrival.
      releaseTerminationSignals();
      return Error::make("write backup: interrupted");
  }
  return {};
}

// A rewrite that did not finish is undone before the file is examined.
Error finishEarlierRewrite(const std::string& path) {
  Result<RecoveryOutcome> recovered = recoverUnfinishedRewrite(path);
  if (!recovered.ok()) return recovered.error();
  switch (recovered.value().kind) {
    case RecoveryOutcome::Kind::NoMarker:
      break;
    case RecoveryOutcome::Kind::Restored:
      out(concat(Yellow, "Restored ", path, " from ", recovered.value().backup,
                 ": an earlier rewrite did not finish.", Reset, "\n"));
      releaseTerminationSignals();
      break;
    case RecoveryOutcome::Kind::Mismatch:
      out(concat(Yellow, path, " has an unfinished rewrite that does not match ", recovered.value().backup,
                 "; nothing was changed.", Reset, "\n"));
      break;
  }
  return {};
}

// Each stage reads the file afresh; only the statistics record goes from one
// to the next.
Error examineFile(const std::string& path, AnswerReader& reader) {
  if (Error e = finishEarlierRewrite(path); e.failed()) return e;
  FileSystem& fs = systemFileSystem();
  Result<fileStats> analyzed = analyzeFile(fs, path);
  if (!analyzed.ok()) return analyzed.error();
  fileStats& stats = analyzed.value();
  recordPass(fs, path, stats, reader);
  printStats(stats);
  return rewriteDialogue(path, stats, reader);
}

Error run(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return wrap("stat dir", Error::fromErrno("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Error::make(dir + " is not a directory");

  Result<std::vector<std::string>> matched = globPaths(joinPath(dir, "*.jsonl"));
  if (!matched.ok()) return wrap("glob", matched.error());
  const std::vector<std::string>& paths = matched.value();
  if (paths.empty()) {
    out(concat(Yellow, "No *.jsonl files found in", Reset, " ", dir, "\n"));
    return {};
  }
  std::string list = concat(Cyan, "Found JSONL files:", Reset, "\n");
  for (size_t i = 0; i < paths.size(); ++i) {
    list.append(concat("  [", static_cast<int64_t>(i + 1), "] ", lastElement(paths[i]), "\n"));
  }
  out(list);

  AnswerReader reader;
  out(concat("\n", Cyan, "Enter file index or name (empty to cancel): ", Reset));
  std::string input = reader.readAnswer();
  if (input.empty()) {
    out(concat(Yellow, "Cancelled.", Reset, "\n"));
    return {};
  }
  std::string path = choosePath(paths, input);
  if (path.empty()) return Error::make("file " + quote(input) + " not found in " + dir);
  return examineFile(path, reader);
}

// The forms without prompts. Each store goes through the dialogue's stages
// up to the report: the analysis, then the record pass (an encoded store's
// only with a key text). Nothing is written, restored or locked.

struct Examination {
  std::optional<fileStats> stats;  // empty when the analysis failed
  Error error;                     // the analysis's error
  Error passError;                 // the record pass's; stats then from the analysis
  bool decrypted = false;
  bool unfinishedRewrite = false;
};

Examination examineWithoutPrompts(const std::string& path, std::string_view key) {
  Examination e;
  FileSystem& fs = systemFileSystem();
  Result<bool> marker = journalMarkerExists(fs, path);
  if (!marker.ok()) {
    e.error = marker.error();
    return e;
  }
  e.unfinishedRewrite = marker.value();
  Result<fileStats> analyzed = analyzeFile(fs, path);
  if (!analyzed.ok()) {
    e.error = analyzed.error();
    return e;
  }
  e.stats = std::move(analyzed.value());
  const bool encoded = e.stats->ProbablyBase64;
  if (encoded && key.empty()) return e;  // as after an empty key answer
  e.passError = fillDecryptedJSONStats(fs, path, encoded ? key : "", *e.stats);
  e.decrypted = encoded && e.passError.ok();
  return e;
}

std::string unfinishedRewriteWarning(const std::string& path) {
  return concat(Yellow, "Warning:", Reset, " ", path, ": unfinished rewrite (", journalPathOf(path),
                " exists); reported as it is\n");
}

// --report: true when the store was reported in full.
bool reportStore(const StoreEntry& entry, std::string_view key, bool json) {
  if (entry.error.failed()) {
    err(errorLine(entry.error));
    if (json) out(storeJson({entry.path, nullptr, entry.error.message(), false, false}));
    return false;
  }
  Examination e = examineWithoutPrompts(entry.path, key);
  if (e.error.failed()) {
    err(errorLine(e.error));
    if (json) out(storeJson({entry.path, nullptr, e.error.message(), false, false}));
    return false;
  }
  if (e.unfinishedRewrite) err(unfinishedRewriteWarning(entry.path));
  const bool withKey = e.stats->ProbablyBase64;
  if (e.passError.failed()) err(recordPassErrorLine(withKey, e.passError));
  if (!json) {
    out(statsReport(*e.stats) + suggestionLine(*e.stats));
  } else if (e.passError.failed()) {
    out(storeJson({entry.path, nullptr, e.passError.message(), false, false}));
  } else {
    out(storeJson({entry.path, &*e.stats, "", e.decrypted, e.unfinishedRewrite}));
  }
  return e.passError.ok();
}

// --check: 0 in order, 1 needs attention, 2 could not be checked.
int checkStore(const StoreEntry& entry, std::string_view key) {
  if (entry.error.failed()) {
    err(errorLine(entry.error));
    return 2;
  }
  Examination e = examineWithoutPrompts(entry.path, key);
  for (const Error* failure : {&e.error, &e.passError}) {
    if (failure->failed()) {
      err(errorLine(*failure));
      return 2;
    }
  }
  std::vector<std::string> problems = checkProblems(*e.stats, e.unfinishedRewrite);
  out(checkLine(entry.path, problems));
  return problems.empty() ? 0 : 1;
}

int runWithoutPrompts(const Arguments& args) {
  std::string key;
  const WipeOnExit wipe{key};
  if (args.keyFile) {
    if (Error e = readKeyFile(systemFileSystem(), *args.keyFile, key); e.failed()) {
      err(errorLine(e));
      return 2;
    }
  }
  int status = 0;
  for (const StoreEntry& entry : expandStorePaths(systemFileSystem(), args.paths)) {
    if (args.form == Arguments::Form::Check) {
      status = std::max(status, checkStore(entry, key));
    } else if (!reportStore(entry, key, args.json)) {
      status = 1;
    }
  }
  return status;
}

bool noColorRequested() {
  const char* value = std::getenv("NO_COLOR");
  return value != nullptr && *value != '\0';
}

// Colour is off with NO_COLOR set non-empty; the forms without prompts colour
// only a terminal, and JSON never.
void chooseColours(const ParsedArguments& parsed) {
  bool plain = noColorRequested();
  Arguments::Form form = parsed.usageError ? parsed.usageError->form : parsed.arguments->form;
  if (form == Arguments::Form::Report || form == Arguments::Form::Check) {
    plain = plain || ::isatty(STDOUT_FILENO) == 0 || (parsed.arguments && parsed.arguments->json);
  }
  if (plain) disableStyles();
}

int runCommand(const ParsedArguments& parsed) {
  if (parsed.usageError) {
    err(parsed.usageError->form == Arguments::Form::Check ? checkUsageLine() : reportUsageLine());
    return 2;
  }
  const Arguments& args = *parsed.arguments;
  switch (args.form) {
    case Arguments::Form::Usage:
      out(usageLine());
      return 1;
    case Arguments::Form::Help:
      out(helpText());
      return 0;
    case Arguments::Form::Version:
      out(versionText());
      return 0;
    case Arguments::Form::Report:
    case Arguments::Form::Check:
      return runWithoutPrompts(args);
    case Arguments::Form::Dialogue:
      break;
  }
  Error e = run(args.directory);
  if (e.failed()) err(concat(style::Red, "Error:", style::Reset, " ", e.message(), "\n"));
  // A terminating signal held during a rewrite is acted on once its lines
  // are printed.
  releaseTerminationSignals();
  return e.failed() ? 1 : 0;
}

// The error line of a failure that was thrown; the out-of-memory line when
// even that line cannot be made.
void printFailure(const char* what, const std::string& outOfMemory) {
  try {
    err(concat(style::Red, "Error:", style::Reset, " ", what, "\n"));
  } catch (const std::bad_alloc&) {
    err(outOfMemory);
  }
}

}  // namespace
}  // namespace slotfit

// Whatever the standard library throws (memory or threads running out under
// a limit) ends the run with an error line, never an abort: status 1, or 2
// for --check, where 1 would read as a store needing attention. The
// out-of-memory line is made once the colours are chosen and before the run,
// so printing it needs no memory.
int main(int argc, char** argv) {
  using namespace slotfit;
  // A file-size limit makes a write fail with EFBIG instead of killing the
  // process in the middle of it.
  ::signal(SIGXFSZ, SIG_IGN);
  std::string outOfMemory = "Error: out of memory\n";
  int failureStatus = 1;
  try {
    const ParsedArguments parsed = parseArguments(std::vector<std::string_view>(argv + 1, argv + argc));
    chooseColours(parsed);
    outOfMemory = concat(style::Red, "Error:", style::Reset, " out of memory\n");
    if (parsed.arguments && parsed.arguments->form == Arguments::Form::Check) failureStatus = 2;
    return runCommand(parsed);
  } catch (const std::bad_alloc&) {
    err(outOfMemory);
  } catch (const std::exception& e) {
    printFailure(e.what(), outOfMemory);
  } catch (...) {
    printFailure("unknown failure", outOfMemory);
  }
  releaseTerminationSignals();
  return failureStatus;
}
