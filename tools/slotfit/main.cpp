// slotfit DIR: the dialogue. Lists DIR's store files, asks for one, measures
// it, reads its records (asking for the key when they look encoded), prints
// the report, and offers to rewrite it at a new slot width.
// `slotfit -h`, `--help` and `--version` print the texts of help.h instead.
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
#include "file_io.h"
#include "file_stats.h"
#include "help.h"
#include "paths.h"
#include "record_analysis.h"
#include "report.h"
#include "slot_layout.h"
#include "slot_rewrite.h"
#include "termination_signals.h"
#include "text.h"
#include "wiped_buffer.h"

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
// empty key answer), without for a plain file. Failures of the pass are
// printed, not returned: the report goes on from the values at hand. Only
// output that cannot be written ends the run.
Error recordPass(FileSystem& fs, const std::string& path, fileStats& stats, AnswerReader& reader) {
  if (!stats.ProbablyBase64) {
    Error e = fillDecryptedJSONStats(fs, path, "", stats);
    if (e.failed()) return err(concat(Red, "JSON analyze error:", Reset, " ", e.message(), "\n"));
    return {};
  }
  if (Error e = out(concat("\n", Yellow,
                           "File looks encoded. If it was encrypted with Encode/EncodeKey, you can enter the "
                           "key to analyze JSON fields.",
                           Reset, "\n", Cyan, "Encode key (press Enter to skip): ", Reset));
      e.failed()) {
    return e;
  }
  // The wiped buffer is wiped however the pass ends, also when it throws.
  Result<WipedBuffer> keyLine = reader.readSecretAnswer();
  if (!keyLine.ok()) return keyLine.error();
  if (keyLine.value().empty()) return {};
  Error e = fillDecryptedJSONStats(fs, path, keyLine.value().view(), stats);
  keyLine.value().clear();
  if (e.failed()) return err(concat(Red, "Decrypt/JSON analyze error:", Reset, " ", e.message(), "\n"));
  return {};
}

// Suggests MaxLen + 1, asks for the new allocSize and rewrites the file.
Error rewriteDialogue(const std::string& path, const fileStats& stats, AnswerReader& reader) {
  const int64_t recommendedAlloc = stats.MaxLen + 1;
  if (Error e = out(concat("\n", Cyan, "Suggested allocSize", Reset, " (from max line length ", stats.MaxLen,
                           "): ", Green, recommendedAlloc, Reset, "\n", Cyan, "Enter new allocSize", Reset,
                           " (empty to skip, 0 to use suggested): "));
      e.failed()) {
    return e;
  }
  std::string answer = reader.readAnswer();
  if (answer.empty()) return out(concat(Yellow, "Skipped slotfit.", Reset, "\n"));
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
  Result<RecoveryOutcome> recovered = recoverUnfinishedRewrite(path);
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
    case RecoveryOutcome::Kind::Mismatch:
      return out(concat(Yellow, printableName(path), " has an unfinished rewrite that does not match ",
                        printableName(recovered.value().backup), "; nothing was changed.", Reset, "\n"));
  }
  return {};
}

// Each stage reads the file afresh; only the statistics record goes from one
// to the next. A report that could not be shown ends the run before the
// rewrite dialogue: nothing is rewritten on a report nobody saw.
Error examineFile(const std::string& path, AnswerReader& reader) {
  if (Error e = finishEarlierRewrite(path); e.failed()) return e;
  FileSystem& fs = systemFileSystem();
  Result<fileStats> analyzed = analyzeFile(fs, path);
  if (!analyzed.ok()) return analyzed.error();
  fileStats& stats = analyzed.value();
  if (Error e = recordPass(fs, path, stats, reader); e.failed()) return e;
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
  std::string input = reader.readAnswer();
  if (input.empty()) return out(concat(Yellow, "Cancelled.", Reset, "\n"));
  std::string path = choosePath(paths, input);
  if (path.empty()) return Error::make("file " + quote(input) + " not found in " + printableName(dir));
  return examineFile(path, reader);
}

}  // namespace
}  // namespace slotfit

namespace slotfit {
namespace {

// The error line on standard error; when even that cannot be written there
// is no one left to tell.
int failWith(const Error& e) {
  static_cast<void>(err(concat(style::Red, "Error:", style::Reset, " ", e.message(), "\n")));
  return 1;
}

int runCommand(int argc, char** argv) {
  if (argc < 2) {
    if (Error e = out(usageLine()); e.failed()) return failWith(e);
    return 1;
  }
  const std::string_view first = argv[1];
  Error e;
  if (first == "-h" || first == "--help") {
    e = out(helpText());
  } else if (first == "--version") {
    e = out(versionText());
  } else {
    e = run(argv[1]);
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
    static_cast<void>(err(outOfMemory));
  } catch (const std::exception& e) {
    printFailure(e.what(), outOfMemory);
  } catch (...) {
    printFailure("unknown failure", outOfMemory);
  }
  releaseTerminationSignals();
  return 1;
}
