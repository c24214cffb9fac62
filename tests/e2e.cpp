/*
 * Runs the command under test as a child process in three ways and builds the exact texts its
 * output is compared with. One way feeds input from a file, waits against a deadline and returns
 * everything at once. Another keeps pipes open, so that a test can send input and wait for output
 * step by step before finishing. The third starts the child and leaves it running, for a test that
 * interrupts it once a given path appears. The text builders at the end repeat the command's
 * wording and colours byte for byte.
 */
#include "e2e.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base64.h"
#include "record_cipher.h"

namespace slotfit::e2e {
namespace {

// The binary's argument vector, built before fork.
class CommandLine {
 public:
  // pointers_ points into the strings of store_, so every string is in place before the first
  // pointer is taken; growing store_ later could leave them dangling. The closing null is what
  // execv needs to find the end: {"."} gives the binary, "." and null.
  explicit CommandLine(const std::vector<std::string>& args, std::string binary = SLOTFIT_BIN)
      : store_{std::move(binary)} {
    store_.insert(store_.end(), args.begin(), args.end());
    for (auto& a : store_) pointers_.push_back(a.data());
    pointers_.push_back(nullptr);
  }
  char* const* argv() { return pointers_.data(); }

 private:
  std::vector<std::string> store_;
  std::vector<char*> pointers_;
};

// Where a child stopped before exec: the step and its errno, sent to the
// parent through a pipe that exec closes.
struct SetupFailure {
  // Index into kSetupSteps.
  int step;
  int errnum;
};
// The order is fixed by the numbers passed to failSetup: 0 for the opens, 1 for chdir, 2 for dup2,
// 3 for inChild and 4 for execv.
constexpr const char* kSetupSteps[] = {"open the standard streams", "chdir", "dup2", "do its inChild step", "exec"};

[[noreturn]] void failSetup(int fd, int step) {
  // errno is copied before write can change it. _exit then ends the child without running the exit
  // handlers or flushing the stdio buffers it inherited from the test process.
  SetupFailure f{step, errno};
  (void)!::write(fd, &f, sizeof f);
  ::_exit(127);
}

}  // namespace

// The child's streams are files in a temporary directory, so it cannot block on a full pipe while
// the parent only waits. Each failure of the harness is reported as a test failure, and the result
// then keeps its default status.
RunResult runSlotfit(const std::vector<std::string>& args, const std::string& input,
                     const std::string& cwd, const std::function<bool()>& inChild,
                     std::chrono::milliseconds timeout) {
  TempDir io;
  io.write("stdin", input);
  // inChild may drop the child's privileges: it then runs a binary it can reach.
  Result<std::string> binary = inChild ? test_support::binaryForUnprivileged(SLOTFIT_BIN) : Result<std::string>(SLOTFIT_BIN);
  RunResult result;
  if (!binary.ok()) {
    ADD_FAILURE() << "no binary an unprivileged child can run: " << binary.error().message();
    return result;
  }
  // The arguments and paths are made before fork: the test process may have other threads, such as
  // a terminal reader, and one of them could hold the allocator's lock at the moment of the fork.
  CommandLine command(args, binary.value());
  char* const* argv = command.argv();
  const std::string in = io.at("stdin"), out = io.at("stdout"), err = io.at("stderr");
  int report[2];
  // Close-on-exec makes the pipe tell the two outcomes apart: a successful execv closes the write
  // end and the parent reads nothing, while a failed step sends one whole SetupFailure.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed: " << std::strerror(errno);
    return result;
  }
  // Taken before fork, so the set-up steps and inChild count against the timeout as well.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    // Opened before inChild runs, which may give up the rights needed to reach these files.
    int inFd = ::open(in.c_str(), O_RDONLY);
    int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (inFd < 0 || outFd < 0 || errFd < 0) failSetup(report[1], 0);
    if (::chdir(cwd.c_str()) != 0) failSetup(report[1], 1);
    if (::dup2(inFd, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) failSetup(report[1], 2);
    ::unsetenv("NO_COLOR");  // the expected texts are coloured; inChild may set it again
    // Runs after the dup2 calls, so inChild can still replace a standard stream, for example with
    // a pseudo-terminal.
    if (inChild && !inChild()) failSetup(report[1], 3);
    ::execv(argv[0], argv);
    failSetup(report[1], 4);
  }
  // Saved at once, because the close that follows may change errno.
  const int forkErrno = errno;
  ::close(report[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork failed: " << std::strerror(forkErrno);
    ::close(report[0]);
    return result;
  }
  std::optional<int> wstatus = test_support::waitWithDeadline(pid, deadline, &result.peakKiB);
  // Exec or the child's end closed the pipe, so this read never blocks.
  SetupFailure failure{};
  // Anything but a full structure means no step reported a failure. That includes a child killed
  // while stopped before exec, which the deadline check below reports.
  const bool setupFailed = ::read(report[0], &failure, sizeof failure) == sizeof failure;
  ::close(report[0]);
  // Read before the checks below, so a run that timed out still returns what it had written.
  result.out = io.read("stdout");
  result.err = io.read("stderr");
  if (!wstatus) {
    ADD_FAILURE() << "slotfit did not finish within " << timeout.count() << " ms and was killed";
    return result;
  }
  if (setupFailed) {
    ADD_FAILURE() << "the child could not " << kSetupSteps[failure.step] << ": " << std::strerror(failure.errnum);
    return result;
  }
  // A normal exit sets status and a fatal signal sets signal; the other field keeps its default.
  if (WIFEXITED(*wstatus)) result.status = WEXITSTATUS(*wstatus);
  if (WIFSIGNALED(*wstatus)) result.signal = WTERMSIG(*wstatus);
  return result;
}

InteractiveRun::InteractiveRun(const std::vector<std::string>& args, const std::string& cwd,
                               const std::function<bool()>& inChild) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // inChild may drop the child's privileges: it then runs a binary it can reach.
  Result<std::string> binary = inChild ? test_support::binaryForUnprivileged(SLOTFIT_BIN) : Result<std::string>(SLOTFIT_BIN);
  if (!binary.ok()) {
    // The destructor does not run for an object whose constructor throws, so all six ends are
    // closed by hand.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    throw std::runtime_error("no binary an unprivileged child can run: " + binary.error().message());
  }
  binary_ = binary.value();
  CommandLine command(args, binary_);
  char* const* argv = command.argv();

  pid_ = ::fork();
  if (pid_ < 0) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  }
  if (pid_ == 0) {
    // There is no report pipe here, so a failed step shows only as the exit status: 126 for chdir,
    // 125 for inChild, 127 for execv.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::unsetenv("NO_COLOR");
    if (inChild && !inChild()) ::_exit(125);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent keeps only its own three ends. If it still held the write ends of the output pipes,
  // collect would never see them end.
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
}

InteractiveRun::~InteractiveRun() {
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
  // Kills a child that finish has not reaped; after finish this does nothing, as pid_ is already
  // -1.
  reap(true);
}

bool InteractiveRun::send(const std::string& bytes) {
  // A command that has stopped reading must fail the test, not end it.
  struct sigaction ignore = {}, previous = {};
  // With SIGPIPE ignored, writing to a closed pipe returns -1 and the loop stops, so the caller
  // gets false. The setting applies to the whole process, hence the restore afterwards.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
  return done == bytes.size();
}

// Reads whatever either stream has until the deadline; false once the
// deadline has passed or both streams have ended.
bool InteractiveRun::collect(std::chrono::steady_clock::time_point deadline) {
  if (out_ < 0 && err_ < 0) return false;
  // The cast drops fractions, so with 0.9 ms left the count is 0 and the deadline is taken as
  // passed.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  // poll skips negative descriptors and sets their revents to 0, so a stream that has ended can
  // stay in the array.
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  int ready = ::poll(fds, 2, static_cast<int>(left.count()));
  // An interrupted poll counts as progress: the caller loops and the time left is worked out
  // again.
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  std::string* sinks[2] = {&result_.out, &result_.err};
  int* ends[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    // revents is compared with 0 rather than POLLIN because a hang-up without data must also reach
    // read, whose 0 result closes the stream.
    if (*ends[i] < 0 || fds[i].revents == 0) continue;
    char buf[4096];
    ssize_t n = ::read(*ends[i], buf, sizeof buf);
    if (n > 0) {
      sinks[i]->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(*ends[i]);
      *ends[i] = -1;
    }
  }
  return true;
}

// Searches all output received since the start, so a text that appeared earlier matches at once.
// Standard error is drained along the way, which keeps the child from blocking on it.
bool InteractiveRun::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (result_.out.find(text) == std::string::npos) {
    if (!collect(deadline)) return result_.out.find(text) != std::string::npos;
  }
  return true;
}

RunResult InteractiveRun::finish(std::chrono::milliseconds timeout) {
  // Closing the input gives the child end of file, which lets a command still waiting for an
  // answer go on.
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (collect(deadline)) {
  }
  // A stream still open here means collect gave up before the child closed it, so the child is
  // killed. If both have ended, it gets up to ten seconds to exit by itself.
  reap(out_ >= 0 || err_ >= 0);
  return result_;
}

void InteractiveRun::reap(bool kill) {
  // The child is reaped once. Setting pid_ to -1 below keeps a later call from signalling a
  // process that has since been given the same number.
  if (pid_ <= 0) return;
  if (kill) ::kill(pid_, SIGKILL);
  // A command that closed its output but goes on running is killed too.
  std::optional<int> wstatus =
      test_support::waitWithDeadline(pid_, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  pid_ = -1;
  result_.status = wstatus && WIFEXITED(*wstatus) ? WEXITSTATUS(*wstatus) : -1;
  if (wstatus && WIFSIGNALED(*wstatus)) result_.signal = WTERMSIG(*wstatus);
}

std::string paddedStore(const std::vector<std::string>& data, size_t width) {
  std::string content;
  // "{}" at width 10 gets 8 spaces and a line feed, 11 bytes in all. Data longer than the width is
  // kept whole: std::min makes the padding 0 where the unsigned subtraction would otherwise wrap
  // round.
  for (const std::string& d : data) content += d + std::string(width - std::min(width, d.size()), ' ') + "\n";
  return content;
}

std::string sealedText(const std::string& plain, const std::string& keyText, unsigned char nonceByte) {
  RecordNonce nonce;
  // One repeated byte instead of a random nonce; callers pass different bytes to keep records
  // under the same key from sharing one.
  nonce.fill(nonceByte);
  return encodeBase64(sealRecord(plain, encodeKeyBytes(keyText), nonce));
}

// Returns without waiting. The caller has to reap the child and keep io alive while it runs, since
// its output goes to files there.
pid_t spawnSlotfit(const TempDir& io, const std::vector<std::string>& args, const std::string& input,
                   const std::string& cwd) {
  io.write("stdin", input);
  std::vector<std::string> all = {SLOTFIT_BIN};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open(io.at("stdin").c_str(), O_RDONLY);
    int out = ::open(io.at("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(io.at("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Looks for the path about every 200 microseconds and sends SIGINT once it is there. Returns the
// raw wait status, or nothing if the signal was never sent.
std::optional<int> interruptOnceExists(pid_t pid, const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool sent = false;
  while (!sent && std::chrono::steady_clock::now() < deadline) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      // A child that has exited but is not yet reaped still accepts the signal, so the returned
      // status can be that of a normal exit.
      sent = ::kill(pid, SIGINT) == 0;
    } else if (int ended = 0; ::waitpid(pid, &ended, WNOHANG) == pid) {
      // waitpid has already reaped the child here, so this path returns without the wait below.
      ADD_FAILURE() << "the run ended before " << path << " was seen: " << test_support::describeWaitStatus(ended);
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  if (!sent) {
    ::kill(pid, SIGKILL);
    ADD_FAILURE() << path << " was not seen in time";
  }
  std::optional<int> status =
      test_support::waitWithDeadline(pid, std::chrono::steady_clock::now() + test_support::kChildTimeout);
  // The child was reaped above even in this case; its status would only reflect the SIGKILL sent
  // here, so it is dropped.
  if (!sent) return std::nullopt;
  return status;
}

EncodedStore::EncodedStore(const std::string& key) {
  // Both records have the same field names in opposite order. records keeps the sealed texts
  // without padding, while the file holds them padded to 80 bytes.
  records = {sealedText("{\"id\":1,\"name\":\"ann\"}", key, 1), sealedText("{\"name\":\"bo\",\"id\":2}", key, 2)};
  dir.mkdir("data");
  dir.write("data/s.jsonl", paddedStore(records, 80));
  dir.openToOthers();
}

// The owner of a process's /proc entry normally follows its effective user, which shows whether
// privileges were dropped. A process that is gone gives the highest uid_t value.
uid_t procOwner(pid_t pid) {
  struct stat st = {};
  return ::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The figure is the largest among the children waited for so far, not a sum, and it never falls; a
// running child is not counted.
long childrenPeakKiB() {
  rusage usage = {};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

std::string fileListText(const std::vector<std::string>& names) {
  std::string s = std::string(kCyan) + "Found JSONL files:" + kReset + "\n";
  for (size_t i = 0; i < names.size(); ++i) s += "  [" + std::to_string(i + 1) + "] " + names[i] + "\n";
  return s + "\n" + kCyan + "Enter file index or name (empty to cancel): " + kReset;
}

std::string encodedNoticeText() {
  return std::string("\n") + kYellow +
         "File looks encoded. If it was encrypted with Encode/EncodeKey, you can enter the key to analyze JSON "
         "fields." +
         kReset + "\n" + kCyan + "Encode key (press Enter to skip): " + kReset;
}

// The suggestion is one more than the longest line, to make room for the line feed: 80 gives 81.
std::string rewritePromptText(int64_t maxLen) {
  return std::string("\n") + kCyan + "Suggested allocSize" + kReset + " (from max line length " +
         std::to_string(maxLen) + "): " + kGreen + std::to_string(maxLen + 1) + kReset + "\n" + kCyan +
         "Enter new allocSize" + kReset + " (empty to skip, 0 to use suggested): ";
}

std::string skippedText() { return std::string(kYellow) + "Skipped slotfit." + kReset + "\n"; }

std::string errorLineText(const std::string& message) {
  return std::string(kRed) + "Error:" + kReset + " " + message + "\n";
}

std::string headingText(const std::string& path) {
  return std::string("\n") + kBold + "Stats for" + kReset + " " + kCyan + path + kReset + "\n";
}

std::string completionText(const std::string& backup, const std::string& path) {
  return std::string(kGreen) + "Backup saved" + kReset + " to " + backup + "\n" + kGreen + "Slotfit completed." +
         kReset + " File updated: " + path + "\n";
}

bool endsWith(const std::string& s, const std::string& tail) {
  // The size check comes first because the subtraction is unsigned and would wrap for a tail
  // longer than s.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string layoutSummaryText(const LayoutFigures& f) {
  return std::string("\n") + kBold + "Stats for" + kReset + " " + kCyan + f.path + kReset + "\n" +
         "  Total lines:      " + std::to_string(f.lines) + "\n" +
         "  Non-empty lines:  " + std::to_string(f.nonEmpty) + "\n" +
         "  Min line length:  " + std::to_string(f.minLen) + "\n" +
         "  Max line length:  " + std::to_string(f.maxLen) + "\n" +
         "  Max data length:  " + std::to_string(f.maxDataLen) + " (without trailing spaces)\n" +
         "  Unique lengths:   " + f.lengths + "\n";
}

// Holds when each datum is non-empty and fits the width. The last line feed leaves one empty line
// that is counted too: two records at width 80 give 3 lines, 2 of them non-empty, and the lengths
// text "80(2)".
LayoutFigures paddedLayout(const std::string& path, const std::vector<std::string>& data, size_t width) {
  size_t maxData = 0;
  for (const std::string& d : data) maxData = std::max(maxData, d.size());
  const auto n = static_cast<int64_t>(data.size());
  const auto w = static_cast<int64_t>(width);
  return {path, n + 1, n, w, w, static_cast<int64_t>(maxData), std::to_string(w) + "(" + std::to_string(n) + ")"};
}

std::string plainVerdictText() {
  return std::string("  Encoded:          ") + kGreen + "looks like plain JSON" + kReset + "\n";
}

std::string encodedVerdictText() {
  return std::string("  Encoded:          ") + kYellow + "likely encoded" + kReset + " (no { } around data)\n";
}

std::string decodedLineText() { return std::string("  Decoded JSON:     ") + kCyan + "analysis" + kReset + "\n"; }

namespace {

std::string verdictLine(const char* label, bool same) {
  return std::string(label) + (same ? kGreen : kRed) + (same ? "all equal" : "NOT equal") + kReset + "\n";
}

// The label ends with an open parenthesis that is closed here: a count of 2 gives "(2 recs): "
// before the keys.
std::string schemaLine(const char* label, const char* color, const SchemaEntry& e) {
  return std::string(label) + color + std::to_string(e.count) + kReset + " recs): " + e.keys + "\n";
}

}  // namespace

// Which schema is printed as the reference and which as the differing one is left open, so every
// allowed text is returned: three schemas give 3 times 2, six choices. Without objects or schemas
// there is a single, shorter text.
std::vector<std::string> recordLinesChoices(const RecordFigures& f) {
  std::string head = "  JSON objects:     " + std::to_string(f.objects) + "\n" + "  JSON errors:      " +
                     (f.errors < 1 ? kGreen : kYellow) + std::to_string(f.errors) + kReset + "\n";
  if (f.objects < 1) return {head};
  head += "  Fields per rec:   min=" + std::to_string(f.minFields) + " max=" + std::to_string(f.maxFields) + "\n";
  head += verdictLine("  Field counts:     ", f.countsSame) + verdictLine("  Field names:      ", f.namesSame);
  if (f.schemas.empty()) return {head};
  head += std::string("  Schemas:          ") + (f.schemas.size() <= 1 ? kGreen : kYellow) +
          std::to_string(f.schemas.size()) + kReset + (f.overflow ? " (showing first 10)" : "") + "\n";
  std::vector<std::string> choices;
  for (size_t r = 0; r < f.schemas.size(); ++r) {
    std::string withRef = head + schemaLine("    Ref schema keys (", kCyan, f.schemas[r]);
    // A single schema has nothing to differ from, so its text ends with the reference line; the
    // inner loop adds nothing in that case.
    if (f.schemas.size() == 1) choices.push_back(withRef);
    for (size_t d = 0; d < f.schemas.size(); ++d) {
      if (d != r) choices.push_back(withRef + schemaLine("    Diff schema keys (", kYellow, f.schemas[d]));
    }
  }
  return choices;
}

// The whole output must match, not just a part of it; an empty list of middles gives false.
bool isOneOf(const std::string& actual, const std::string& before, const std::vector<std::string>& middles,
             const std::string& after) {
  return std::any_of(middles.begin(), middles.end(),
                     [&](const std::string& m) { return actual == before + m + after; });
}

}  // namespace slotfit::e2e
