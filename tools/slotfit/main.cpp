// slotfit DIR: the dialogue. Lists DIR's store files, asks for one, measures
// it, reads its records (asking for the key when they look encoded), prints
// the report, and offers to rewrite it at a new slot width.
// `slotfit -h`, `--help` and `--version` print the texts of help.h instead.
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "error.h"
#include "file_stats.h"
#include "help.h"
#include "paths.h"
#include "record_analysis.h"
#include "report.h"
#include "slot_layout.h"
#include "slot_rewrite.h"
#include "termination_signals.h"
#include "text.h"

namespace slotfit {
namespace {

using namespace style;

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
    if (e.failed()) err(concat(Red, "JSON analyze error:", Reset, " ", e.message(), "\n"));
    return;
  }
  out(concat("\n", Yellow,
             "File looks encoded. If it was encrypted with Encode/EncodeKey, you can enter the key to "
             "analyze JSON fields.",
             Reset, "\n"));
  out(concat(Cyan, "Encode key (press Enter to skip): ", Reset));
  std::string keyLine = reader.readSecretAnswer();
  // Wiped however the pass ends, also when it throws.
  struct Wipe {
    std::string& text;
    ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
  } wipe{keyLine};
  if (keyLine.empty()) return;
  Error e = fillDecryptedJSONStats(fs, path, keyLine, stats);
  if (e.failed()) err(concat(Red, "Decrypt/JSON analyze error:", Reset, " ", e.message(), "\n"));
}

// Suggests MaxLen + 1, asks for the new allocSize and rewrites the file.
Error rewriteDialogue(const std::string& path, const fileStats& stats, AnswerReader& reader) {
  const int64_t recommendedAlloc = stats.MaxLen + 1;
  out(concat("\n", Cyan, "Suggested allocSize", Reset, " (from max line length ", stats.MaxLen,
             "): ", Green, recommendedAlloc, Reset, "\n"));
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

}  // namespace
}  // namespace slotfit

namespace slotfit {
namespace {

int runCommand(int argc, char** argv) {
  if (argc < 2) {
    out(usageLine());
    return 1;
  }
  const std::string_view first = argv[1];
  if (first == "-h" || first == "--help") {
    out(helpText());
    return 0;
  }
  if (first == "--version") {
    out(versionText());
    return 0;
  }
  Error e = run(argv[1]);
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
// a limit) ends the run with an error line and status 1, never an abort. The
// out-of-memory line is made before the run, so printing it needs no memory.
int main(int argc, char** argv) {
  using namespace slotfit;
  // A file-size limit makes a write fail with EFBIG instead of killing the
  // process in the middle of it.
  ::signal(SIGXFSZ, SIG_IGN);
  const std::string outOfMemory = concat(style::Red, "Error:", style::Reset, " out of memory\n");
  try {
    return runCommand(argc, argv);
  } catch (const std::bad_alloc&) {
    err(outOfMemory);
  } catch (const std::exception& e) {
    printFailure(e.what(), outOfMemory);
  } catch (...) {
    printFailure("unknown failure", outOfMemory);
  }
  releaseTerminationSignals();
  return 1;
}
