// slotfit DIR: the dialogue. Lists DIR's store files, asks for one, measures
// it, reads its records (asking for the key when they look encoded), prints
// the report, and offers to rewrite it at a new slot width.
// `slotfit --report` and `--check` run the same stages over the stores they
// are given without asking anything; `--restore` puts FILE.bak back after an
// unfinished rewrite; `-h`, `--help` and `--version` print the texts of
// help.h instead.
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
#include "file_io.h"
#include "file_stats.h"
#include "fit_plan.h"
#include "help.h"
#include "key_file.h"
#include "paths.h"
#include "progress.h"
#include "record_cipher.h"
#include "record_analysis.h"
#include "report.h"
#include "rewrite_journal.h"
#include "slot_layout.h"
#include "slot_rewrite.h"
#include "store_lease.h"
#include "store_list.h"
#include "store_lock.h"
#include "termination_signals.h"
#include "text.h"
#include "wiped_buffer.h"

namespace slotfit {
namespace {

using namespace style;

// Every pass the command runs shows its progress line.
const TerminalProgress progressLine;

// The scans' options: the defaults, with the progress line.
ScanOptions shownScan() {
  ScanOptions options;
  options.progress = &progressLine;
  return options;
}

std::string errorLine(const Error& e) { return concat(Red, "Error:", Reset, " ", e.message(), "\n"); }

// The record pass's failure, as the dialogue prints it.
std::string recordPassErrorLine(bool withKey, const Error& e) {
  return concat(Red, withKey ? "Decrypt/JSON analyze error:" : "JSON analyze error:", Reset, " ", e.message(), "\n");
}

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

// Whether the record pass runs on a store, and with which key: a plain
// store's records are read without one (nullptr), an encoded store's only
// with a key; an encoded store without a key gets no record pass (nullopt).
std::optional<const RecordKey*> recordPassKey(const fileStats& stats, const RecordKey* key) {
  if (!stats.ProbablyBase64) return nullptr;
  if (key == nullptr) return std::nullopt;
  return key;
}

// Asks for the key of an encoded file; an empty answer leaves `key` holding
// none.
Error askForKey(AnswerReader& reader, HeldRecordKey& key) {
  if (Error e = out(concat("\n", Yellow,
                           "File looks encoded. If it was encrypted with Encode/EncodeKey, you can enter the "
                           "key to analyze JSON fields.",
                           Reset, "\n", Cyan, "Encode key (press Enter to skip): ", Reset));
      e.failed()) {
    return e;
  }
  Result<WipedBuffer> keyLine = reader.readSecretAnswer();
  if (!keyLine.ok()) return keyLine.error();
  if (keyLine.value().empty()) return {};
  return key.derive(keyLine.value().view());
}

// Reads the records: with the key for a file judged encoded (skipped on an
// empty key answer), without for a plain file. Failures of the pass are
// printed, not returned: the report goes on from the values at hand. Output
// that cannot be written, a key that cannot be read safely or derived, and
// an answer too long end the run. The lease taken before the analysis is
// given up once the pass is done, and before anyone is asked anything.
Error recordPass(FileSystem& fs, const std::string& path, fileStats& stats, AnswerReader& reader,
                 ReadLease& lease) {
  // The key text and its digest are wiped however the pass ends, also when
  // it throws; the text goes as soon as the digest is made.
  HeldRecordKey key;
  if (stats.ProbablyBase64) {
    lease.release();
    if (Error e = askForKey(reader, key); e.failed()) return e;
  }
  const std::optional<const RecordKey*> passKey = recordPassKey(stats, key.get());
  if (!passKey) return {};
  Error e = fillDecryptedJSONStats(fs, path, *passKey, stats, shownScan(), &lease);
  lease.release();
  if (e.failed()) return err(recordPassErrorLine(stats.ProbablyBase64, e));
  return {};
}

// Offers suggestedAllocSize, asks for the new allocSize and rewrites the file. A
// standing marker refuses any answer but the empty one before it is parsed:
// the way out comes before what is wrong with the width.
Error rewriteDialogue(const std::string& path, const fileStats& stats, AnswerReader& reader) {
  if (Error e = out(suggestionLine(stats) +
                    concat(Cyan, "Enter new allocSize", Reset, " (empty to skip, 0 to use suggested): "));
      e.failed()) {
    return e;
  }
  Result<std::string> read = reader.readAnswer();
  if (!read.ok()) return read.error();
  const std::string& answer = read.value();
  if (answer.empty()) return out(concat(Yellow, "Skipped slotfit.", Reset, "\n"));
  if (Error e = refuseWhileMarkerStands(path, systemFileSystem()); e.failed()) return e;
  int64_t targetAlloc = suggestedAllocSize(stats);
  if (answer != "0") {
    std::optional<int64_t> value = parseInt64(answer);
    if (!value || *value < 2) return Error::make("invalid allocSize: " + quote(answer));
    targetAlloc = *value;
  }
  Result<RewriteOutcome> done = slotfitFile(path, stats, targetAlloc, systemFileSystem(), &progressLine);
  if (!done.ok()) return done.error();
  switch (done.value().kind) {
    case RewriteOutcome::Kind::EmptyFile:
      return out(concat(Yellow, "File is empty, nothing to slotfit.", Reset, "\n"));
    case RewriteOutcome::Kind::Rewritten:
      return out(concat(Green, "Backup saved", Reset, " to ", printableName(done.value().backup), "\n", Green,
                        "Slotfit completed.", Reset, " File updated: ", printableName(path), "\n"));
    case RewriteOutcome::Kind::Interrupted:
      // The held signal ends the run here, as it would have on arrival.
      releaseTerminationSignals();
      return Error::make("write backup: interrupted");
  }
  return {};
}

// A rewrite that did not finish is undone before the file is examined.
Error finishEarlierRewrite(const std::string& path) {
  Result<RecoveryOutcome> recovered = recoverUnfinishedRewrite(path, systemFileSystem(), &progressLine);
  if (!recovered.ok()) return recovered.error();
  switch (recovered.value().kind) {
    case RecoveryOutcome::Kind::NoMarker:
      break;
    case RecoveryOutcome::Kind::Restored: {
      Error e = out(concat(Yellow, "Restored ", printableName(path), " from ", printableName(recovered.value().backup),
                           ": an earlier rewrite did not finish.", Reset, "\n"));
      releaseTerminationSignals();
      return e;
    }
    case RecoveryOutcome::Kind::Mismatch: {
      const std::string& backup = recovered.value().backup;
      std::string notice = concat(Yellow, printableName(path), " has an unfinished rewrite that does not match ",
                                  printableName(backup), "; nothing was changed.", Reset, "\n");
      if (recovered.value().backupMatches) {
        notice += concat(Yellow, printableName(backup), " holds the complete content from before the rewrite: ",
                         restoreCommandFor(path), " puts it back and keeps the present ", printableName(path),
                         " as ", printableName(unfinishedPathOf(path)), ".", Reset, "\n");
      }
      return out(notice);
    }
  }
  return {};
}

// Each stage reads the file afresh; only the statistics record goes from one
// to the next, and the read lease from before the analysis to the record
// pass (record_analysis.h). A report that could not be shown ends the run
// before the rewrite dialogue: nothing is rewritten on a report nobody saw.
Error examineFile(const std::string& path, AnswerReader& reader) {
  if (Error e = finishEarlierRewrite(path); e.failed()) return e;
  FileSystem& fs = systemFileSystem();
  ReadLease lease(fs, path);
  Result<fileStats> analyzed = analyzeFile(fs, path, shownScan());
  if (!analyzed.ok()) return analyzed.error();
  fileStats& stats = analyzed.value();
  if (Error e = recordPass(fs, path, stats, reader, lease); e.failed()) return e;
  if (Error e = printStats(stats); e.failed()) return e;
  return rewriteDialogue(path, stats, reader);
}

std::string fileList(const std::vector<std::string>& paths) {
  std::string list = concat(Cyan, "Found JSONL files:", Reset, "\n");
  for (size_t i = 0; i < paths.size(); ++i) {
    list.append(concat("  [", static_cast<int64_t>(i + 1), "] ", printableName(lastElement(paths[i])), "\n"));
  }
  return list;
}

Error run(const std::string& dir) {
  FileSystem& fs = systemFileSystem();
  struct stat st;
  if (fs.stat(dir.c_str(), &st) != 0) return wrap("stat dir", Error::fromErrno("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Error::make(printableName(dir) + " is not a directory");

  const std::vector<std::string> paths = listStoreFiles(fs, dir);
  if (paths.empty()) return out(concat(Yellow, "No *.jsonl files found in", Reset, " ", printableName(dir), "\n"));
  if (Error e = out(fileList(paths)); e.failed()) return e;

  AnswerReader reader;
  if (Error e = out(concat("\n", Cyan, "Enter file index or name (empty to cancel): ", Reset)); e.failed()) {
    return e;
  }
  Result<std::string> read = reader.readAnswer();
  if (!read.ok()) return read.error();
  const std::string& input = read.value();
  if (input.empty()) return out(concat(Yellow, "Cancelled.", Reset, "\n"));
  std::string path = choosePath(paths, input);
  if (path.empty()) return Error::make("file " + quote(input) + " not found in " + printableName(dir));
  return examineFile(path, reader);
}

// The error line on standard error; when even that cannot be written there
// is no one left to tell.
int failWith(const Error& e, int status = 1) {
  static_cast<void>(err(errorLine(e)));
  return status;
}

// The forms without prompts. Each store goes through the dialogue's stages
// up to the report: the analysis, then the record pass (an encoded store's
// only with a key text). Nothing is written, restored or locked. Output that
// cannot be written ends the run.

struct Examination {
  std::optional<fileStats> stats;  // empty when the store could not be read
  Error error;                     // why not
  Error passError;                 // the record pass's; stats then from the analysis
  bool decrypted = false;
  bool unfinishedRewrite = false;
};

// `shapes`: without a key an encoded store's lines are still checked as far
// as they can be (fillSealedShapeStats); the report leaves them unread.
Examination examineWithoutPrompts(const StoreEntry& entry, const RecordKey* key, bool shapes = false) {
  Examination e;
  if (entry.error.failed()) {
    e.error = entry.error;
    return e;
  }
  FileSystem& fs = systemFileSystem();
  Result<bool> marker = journalMarkerExists(fs, entry.path);
  if (!marker.ok()) {
    e.error = storeErrorFirst(fs, entry.path, marker.error());
    return e;
  }
  e.unfinishedRewrite = marker.value();
  ReadLease lease(fs, entry.path);
  Result<fileStats> analyzed = analyzeFile(fs, entry.path, shownScan());
  if (!analyzed.ok()) {
    e.error = analyzed.error();
    return e;
  }
  e.stats = std::move(analyzed.value());
  const std::optional<const RecordKey*> passKey = recordPassKey(*e.stats, key);
  if (!passKey) {
    if (shapes) e.passError = fillSealedShapeStats(fs, entry.path, *e.stats, shownScan());
    return e;  // otherwise as after an empty key answer
  }
  e.passError = fillDecryptedJSONStats(fs, entry.path, *passKey, *e.stats, shownScan(), &lease);
  e.decrypted = *passKey != nullptr && e.passError.ok();
  return e;
}

std::string unfinishedRewriteWarning(const std::string& path) {
  return concat(Yellow, "Warning:", Reset, " ", printableName(path), ": unfinished rewrite (",
                printableName(journalPathOf(path)), " exists); reported as it is\n");
}

// --report: 0 when the store was reported in full, else 1.
Result<int> reportStore(const StoreEntry& entry, const RecordKey* key, bool json) {
  Examination e = examineWithoutPrompts(entry, key);
  if (e.error.failed()) {
    if (Error w = err(errorLine(e.error)); w.failed()) return w;
    if (json) {
      const std::string text = entry.noStores ? pathErrorJson(entry.path, e.error.message())
                                              : storeJson({entry.path, nullptr, e.error.message(), false, false});
      if (Error w = out(text); w.failed()) return w;
    }
    return 1;
  }
  if (e.unfinishedRewrite) {
    if (Error w = err(unfinishedRewriteWarning(entry.path)); w.failed()) return w;
  }
  if (e.passError.failed()) {
    if (Error w = err(recordPassErrorLine(e.stats->ProbablyBase64, e.passError)); w.failed()) return w;
  }
  std::string text;
  if (!json) {
    text = statsReport(*e.stats) + suggestionLine(*e.stats);
  } else if (e.passError.failed()) {
    text = storeJson({entry.path, nullptr, e.passError.message(), false, false});
  } else {
    text = storeJson({entry.path, &*e.stats, "", e.decrypted, e.unfinishedRewrite});
  }
  if (Error w = out(text); w.failed()) return w;
  return e.passError.ok() ? 0 : 1;
}

// --check: 0 in order, 1 needs attention, 2 could not be checked. An
// encoded store's line says when its records were not decrypted, and a
// directory without store files needs attention: neither is ever "ok" alone.
Result<int> checkStore(const StoreEntry& entry, const RecordKey* key) {
  if (entry.noStores) {
    if (Error w = out(checkLine(printableName(entry.path), {"no store files"})); w.failed()) return w;
    return 1;
  }
  Examination e = examineWithoutPrompts(entry, key, true);
  for (const Error* failure : {&e.error, &e.passError}) {
    if (failure->failed()) {
      if (Error w = err(errorLine(*failure)); w.failed()) return w;
      return 2;
    }
  }
  std::vector<std::string> problems = checkProblems(*e.stats, e.unfinishedRewrite, e.decrypted);
  const bool notDecrypted = e.stats->ProbablyBase64 && !e.decrypted;
  if (Error w = out(checkLine(printableName(entry.path), problems, notDecrypted)); w.failed()) return w;
  return problems.empty() ? 0 : 1;
}

// --restore: 0 when the store was restored, else 1 (nothing changed).
int runRestore(const std::string& path) {
  Result<RestoreOutcome> done = restoreFromBackup(path, systemFileSystem(), &progressLine);
  int status = 0;
  if (!done.ok()) {
    status = failWith(done.error());
  } else if (done.value().kind == RestoreOutcome::Kind::Interrupted) {
    status = failWith(Error::make("write backup: interrupted"));
  } else if (Error w = out(concat("Restored ", printableName(path), " from ", printableName(done.value().backup),
                                  "; what it held before is kept in ", printableName(done.value().kept), ".\n"));
             w.failed()) {
    status = failWith(w);
  }
  // A terminating signal held during the restore is acted on once its line
  // is printed.
  releaseTerminationSignals();
  return status;
}

int runWithoutPrompts(const Arguments& args) {
  const bool check = args.form == Arguments::Form::Check;
  // Read and derived once, before the first store; the text is wiped once
  // the key is made, the key when the run ends.
  HeldRecordKey key;
  if (args.keyFile) {
    Result<WipedBuffer> text = readKeyFile(systemFileSystem(), *args.keyFile);
    if (!text.ok()) return failWith(text.error(), 2);
    if (Error e = key.derive(text.value().view()); e.failed()) return failWith(e, 2);
  }
  int status = 0;
  for (const StoreEntry& entry : expandStorePaths(systemFileSystem(), args.paths)) {
    const ProgressStore named(printableName(entry.path));
    Result<int> done = check ? checkStore(entry, key.get()) : reportStore(entry, key.get(), args.json);
    if (!done.ok()) return failWith(done.error(), check ? 2 : 1);
    status = std::max(status, done.value());
  }
  return status;
}

// --fit: each store in turn through the dialogue's stages, with the width
// chosen by the options instead of an answer.

struct FitRun {
  FitWidth width;
  bool dryRun = false;
  bool json = false;
};

// The lock, taken and given back: a store another run holds is refused
// before its recovery or analysis, as its rewrite would be.
Error probeLock(FileSystem& fs, const std::string& path) {
  Result<int> opened = openStoreFile(fs, path);
  if (!opened.ok()) return wrap("read file", opened.error());
  Error locked = lockStoreExclusively(fs, opened.value(), path);
  fs.close(opened.value());
  return locked.ok() ? Error{} : wrap("write backup", locked);
}

// An unfinished rewrite, finished as the dialogue finishes it (or, in a dry
// run, only looked at): the path whose content the store holds, or will
// hold, afterwards. A marker that does not match is the rewrite's refusal.
Result<std::string> fitAfterEarlierRewrite(const std::string& path, const FitRun& run, bool& restored) {
  FileSystem& fs = systemFileSystem();
  if (run.dryRun) {
    Result<bool> would = recoveryWouldRestore(path, fs);
    if (!would.ok()) return would.error();
    if (!would.value()) {
      if (Error e = refuseWhileMarkerStands(path, fs); e.failed()) return e;
      return path;
    }
    if (!run.json) {
      if (Error e = out(concat(printableName(path), ": would restore from ", printableName(path + ".bak"), " first\n"));
          e.failed()) {
        return e;
      }
    }
    return path + ".bak";
  }
  if (Error e = probeLock(fs, path); e.failed()) return e;
  Result<RecoveryOutcome> recovered = recoverUnfinishedRewrite(path, systemFileSystem(), &progressLine);
  if (!recovered.ok()) return recovered.error();
  if (recovered.value().kind == RecoveryOutcome::Kind::Mismatch) {
    Error refusal = refuseWhileMarkerStands(path, fs);
    return refusal.failed() ? refusal : Error::make(printableName(path) + " has an unfinished rewrite");
  }
  restored = recovered.value().kind == RecoveryOutcome::Kind::Restored;
  if (restored && !run.json) {
    if (Error e = out(concat(printableName(path), ": restored from ", printableName(recovered.value().backup),
                             ": an earlier rewrite did not finish\n"));
        e.failed()) {
      return e;
    }
  }
  return path;
}

FitOutcome fitFailure(const std::string& path, const Error& e) {
  FitOutcome failed{path, isRefusal(e) ? FitOutcome::Action::Refused : FitOutcome::Action::Failed, std::nullopt,
                    std::nullopt, e.message()};
  return failed;
}

// One store's outcome. A held signal that ended its rewrite before anything
// was changed is a failure; the caller acts on the signal.
FitOutcome fitOne(const StoreEntry& entry, const FitRun& run) {
  const std::string& path = entry.path;
  if (entry.error.failed()) return fitFailure(path, entry.error);
  FileSystem& fs = systemFileSystem();
  bool restored = false;
  Result<std::string> source = fitAfterEarlierRewrite(path, run, restored);
  if (!source.ok()) return fitFailure(path, source.error());
  Result<fileStats> analyzed = analyzeFile(fs, source.value(), shownScan());
  if (!analyzed.ok()) return fitFailure(path, analyzed.error());
  const fileStats& stats = analyzed.value();
  Result<bool> finalLineFeed = endsWithLineFeed(fs, source.value(), stats.ScannedSize);
  if (!finalLineFeed.ok()) return fitFailure(path, finalLineFeed.error());
  Result<FitPlan> plan = planFit(stats, finalLineFeed.value(), run.width);
  if (!plan.ok()) return fitFailure(path, plan.error());
  FitOutcome outcome{path, FitOutcome::Action::Unchanged, plan.value(), std::nullopt, std::nullopt};
  if (plan.value().kind != FitPlan::Kind::Rewrite) return outcome;
  if (run.dryRun) {
    outcome.action = FitOutcome::Action::WouldRewrite;
    return outcome;
  }
  Result<RewriteOutcome> done = slotfitFile(path, stats, plan.value().allocSize, fs, &progressLine);
  if (!done.ok()) return fitFailure(path, done.error());
  if (done.value().kind == RewriteOutcome::Kind::Interrupted) {
    return fitFailure(path, Error::make("write backup: interrupted"));
  }
  outcome.action = restored ? FitOutcome::Action::RestoredAndRewritten : FitOutcome::Action::Rewritten;
  outcome.backup = done.value().backup;
  return outcome;
}

// 0 when every store was fitted or already in order, 1 when any was
// refused or failed. A terminating signal held while a store was written
// or put back ends the run once its lines are printed; output that cannot
// be written ends it too.
int runFit(const Arguments& args) {
  const FitRun run{{args.allocSize, args.tightest}, args.dryRun, args.json};
  int status = 0;
  for (const StoreEntry& entry : expandStorePaths(systemFileSystem(), args.paths)) {
    const ProgressStore named(printableName(entry.path));
    FitOutcome outcome = fitOne(entry, run);
    Error printed;
    if (outcome.error) printed = err(errorLine(Error::make(*outcome.error)));
    if (printed.ok() && run.json) {
      printed = out(entry.noStores ? pathErrorJson(entry.path, entry.error.message()) : fitJson(outcome));
    } else if (printed.ok()) {
      printed = out(fitLine(outcome));
    }
    if (printed.failed()) return failWith(printed);
    releaseTerminationSignals();
    if (outcome.error) status = 1;
  }
  return status;
}

bool noColorRequested() {
  const char* value = std::getenv("NO_COLOR");
  return value != nullptr && *value != '\0';
}

// --color=always and never hold for both streams; under auto each stream is
// styled when it is a terminal. Without --color the dialogue colours (as it
// always has) and every other form, the usage line and the help are auto;
// NO_COLOR set non-empty then turns colour off. JSON output is never styled.
void chooseColours(const ParsedArguments& parsed) {
  const Arguments::Form form = parsed.usageError ? parsed.usageError->form : parsed.arguments->form;
  const ColourChoice asked = parsed.usageError ? parsed.usageError->colour : parsed.arguments->colour;
  bool toOutput = asked != ColourChoice::Never;
  bool toError = toOutput;
  if (asked == ColourChoice::Default && (noColorRequested() || form == Arguments::Form::Dialogue)) {
    toOutput = toError = !noColorRequested();
  } else if (asked == ColourChoice::Default || asked == ColourChoice::Auto) {
    toOutput = ::isatty(STDOUT_FILENO) == 1;
    toError = ::isatty(STDERR_FILENO) == 1;
  }
  if (parsed.arguments && parsed.arguments->json) toOutput = false;
  style::chooseStreamStyles(toOutput, toError);
}

std::string usageLineOf(Arguments::Form form) {
  switch (form) {
    case Arguments::Form::Check:
      return checkUsageLine();
    case Arguments::Form::Restore:
      return restoreUsageLine();
    case Arguments::Form::Report:
      return reportUsageLine();
    case Arguments::Form::Fit:
      return fitUsageLine();
    default:
      return usageLine();
  }
}

int runCommand(const ParsedArguments& parsed) {
  if (parsed.usageError) {
    const UsageError& usage = *parsed.usageError;
    const std::string problem = usage.problem.empty() ? std::string() : usage.problem + "\n";
    static_cast<void>(err(problem + usageLineOf(usage.form)));
    return 2;
  }
  const Arguments& args = *parsed.arguments;
  Error e;
  switch (args.form) {
    case Arguments::Form::Usage:
      if (Error w = out(usageLine()); w.failed()) return failWith(w);
      return 1;
    case Arguments::Form::Help:
      e = out(helpText());
      break;
    case Arguments::Form::Version:
      e = out(versionText());
      break;
    case Arguments::Form::Report:
    case Arguments::Form::Check:
      return runWithoutPrompts(args);
    case Arguments::Form::Restore:
      return runRestore(args.paths.front());
    case Arguments::Form::Fit:
      return runFit(args);
    case Arguments::Form::Dialogue:
      e = run(args.directory);
      break;
  }
  const int status = e.failed() ? failWith(e) : 0;
  // A terminating signal held during a rewrite is acted on once its lines
  // are printed.
  releaseTerminationSignals();
  return status;
}

// The error line of a failure that was thrown; the out-of-memory line when
// even that line cannot be made.
void printFailure(const char* what, const std::string& outOfMemory) {
  try {
    static_cast<void>(err(concat(style::Red, "Error:", style::Reset, " ", what, "\n")));
  } catch (const std::bad_alloc&) {
    static_cast<void>(err(outOfMemory));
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
    static_cast<void>(err(outOfMemory));
  } catch (const std::exception& e) {
    printFailure(e.what(), outOfMemory);
  } catch (...) {
    printFailure("unknown failure", outOfMemory);
  }
  releaseTerminationSignals();
  return failureStatus;
}
