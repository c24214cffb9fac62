// End-to-end helpers: ways to run the built command in a test's temporary
// directory (all input at once, or answer by answer), store-file builders, and the
// expected texts of the dialogue and the report spelled out from their
// format strings.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_run.h"
#include "temp_dir.h"

namespace slotfit::e2e {

using test_support::TempDir;

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when the command did not exit normally
  int signal = 0;   // the signal that ended the command, if one did
  long peakKiB = 0;  // its largest resident size (runSlotfit)
};

// Runs the slotfit binary with args in cwd, standard input from the given
// bytes, NO_COLOR removed from its environment. inChild runs in the child
// just before exec (limits, signals, ids, environment) and returns false
// when it could not do its part. A command not done within `timeout` is
// killed. A failed fork, a child that could not be set up or exec the
// binary, and a timeout each fail the running test with a message saying
// which (status then -1).
RunResult runSlotfit(const std::vector<std::string>& args, const std::string& input,
                     const std::string& cwd, const std::function<bool()>& inChild = {},
                     std::chrono::milliseconds timeout = test_support::kChildTimeout);

// The command with pipes on its three standard streams, for tests that act
// between prompts: wait for a text on standard output, change the files, send
// the next answers. Output is collected all along, so the command never
// blocks on a full pipe. A command still running at destruction is killed.
class InteractiveRun {
 public:
  // inChild as for runSlotfit; when it fails the command does not run
  // (status 125).
  InteractiveRun(const std::vector<std::string>& args, const std::string& cwd,
                 const std::function<bool()>& inChild = {});
  ~InteractiveRun();
  InteractiveRun(const InteractiveRun&) = delete;
  InteractiveRun& operator=(const InteractiveRun&) = delete;

  // Writes to the command's standard input; false if it no longer reads.
  bool send(const std::string& bytes);
  // True once standard output so far holds `text`; false when the timeout
  // passes or the command closes its output first.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Closes standard input and returns everything printed and the exit
  // status; a command not done within the timeout is killed (status -1).
  RunResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The command's process, until finish() has reaped it.
  pid_t pid() const { return pid_; }
  // The binary it runs: the built command, or the copy an unprivileged
  // child can reach (binaryForUnprivileged) when inChild is given.
  const std::string& binary() const { return binary_; }
  // Construction throws std::runtime_error when the pipes or the fork fail,
  // or no binary the child can run can be had.

 private:
  bool collect(std::chrono::steady_clock::time_point deadline);
  void reap(bool kill);

  pid_t pid_ = -1;
  std::string binary_;
  int in_ = -1, out_ = -1, err_ = -1;
  RunResult result_;
};

// Runs the command with the given standard input in the background, its
// output into the files stdin, stdout and stderr of `io`; returns its pid.
pid_t spawnSlotfit(const TempDir& io, const std::vector<std::string>& args, const std::string& input,
                   const std::string& cwd);

// Sends SIGINT to the command `pid` as soon as `path` exists, then waits for
// it: its wait status, or nothing (the test failed, the command killed) when
// it ended before `path` was seen or did not end in time.
std::optional<int> interruptOnceExists(pid_t pid, const std::string& path);

// A store file: each data text padded with spaces to `width` bytes, then a
// line feed.
std::string paddedStore(const std::vector<std::string>& data, size_t width);

// An encoded record text: base64 of the record sealed under SHA-256(keyText)
// with a nonce of twelve bytes `nonceByte`.
std::string sealedText(const std::string& plain, const std::string& keyText, unsigned char nonceByte);

// An encoded store, data/s.jsonl, of two records sealed under `key` and
// padded to 80 bytes, in a fresh directory any user may enter.
struct EncodedStore {
  explicit EncodedStore(const std::string& key);
  TempDir dir;
  std::vector<std::string> records;
};

// The owner of /proc/PID/status: the process's user, or root once the
// process is not dumpable.
uid_t procOwner(pid_t pid);

// The largest resident size of any child this test process has waited for,
// in KiB.
long childrenPeakKiB();

// The six console styles, spelled out for expected texts.
inline constexpr const char* kBold = "\x1b[1m";
inline constexpr const char* kRed = "\x1b[31m";
inline constexpr const char* kGreen = "\x1b[32m";
inline constexpr const char* kYellow = "\x1b[33m";
inline constexpr const char* kCyan = "\x1b[36m";
inline constexpr const char* kReset = "\x1b[0m";

// Expected texts of the dialogue around the report.
std::string fileListText(const std::vector<std::string>& names);  // the list and the file prompt
std::string encodedNoticeText();                                  // the notice and the key prompt
std::string rewritePromptText(int64_t maxLen);                    // the suggestion and the prompt
std::string skippedText();
// The final error line of a run: "Error: " (red label) and the message.
std::string errorLineText(const std::string& message);
// The report heading for a path as printed.
std::string headingText(const std::string& path);
// The two lines of a finished rewrite: where the backup went, and the
// completion line.
std::string completionText(const std::string& backup, const std::string& path);
inline std::string completionText(const std::string& path) { return completionText(path + ".bak", path); }

bool endsWith(const std::string& s, const std::string& tail);

// The layout summary; `lengths` is the text after the "Unique lengths" label.
struct LayoutFigures {
  std::string path;
  int64_t lines = 0, nonEmpty = 0, minLen = 0, maxLen = 0, maxDataLen = 0;
  std::string lengths;
};
std::string layoutSummaryText(const LayoutFigures& f);

// The layout figures of paddedStore(data, width) at `path`, for data texts
// without trailing spaces and none wider than `width`.
LayoutFigures paddedLayout(const std::string& path, const std::vector<std::string>& data, size_t width);

std::string plainVerdictText();
std::string encodedVerdictText();
std::string decodedLineText();

// The record lines of the report after the verdict lines. The schema table
// is given by its entries (count, key list as printed); as the table has no
// defined order, every choice of reference entry and of another entry as
// the differing one is a valid text.
struct SchemaEntry {
  int64_t count;
  std::string keys;
};
struct RecordFigures {
  int64_t objects = 0, errors = 0;
  int64_t minFields = 0, maxFields = 0;
  bool countsSame = false, namesSame = false;
  std::vector<SchemaEntry> schemas;
  bool overflow = false;
};
// Figures of a pass that parsed no object.
inline RecordFigures noObjects(int64_t errors) { return {0, errors, 0, 0, false, false, {}, false}; }
std::vector<std::string> recordLinesChoices(const RecordFigures& f);

// `actual` is `before` + one of `middles` + `after`.
bool isOneOf(const std::string& actual, const std::string& before, const std::vector<std::string>& middles,
             const std::string& after);

}  // namespace slotfit::e2e
