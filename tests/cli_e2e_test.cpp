// What users of the command expect beyond the dialogue: help, version, the
// manual page, the installed layout, and the progress line on a terminal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "content_digest.h"
#include "e2e.h"
#include "progress.h"
#include "rewrite_journal.h"

namespace slotfit::e2e {
namespace {

// Not a terminal: the help and the usage line are not coloured.
const std::string kUsage = "Usage: slotfit <directory-with-jsonl-files>\n";

TEST(CommandLine, HelpAndVersion) {
  TempDir dir;
  dir.mkdir("--help");  // an option as the first argument wins over a directory
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"--help", "data"}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = runSlotfit(args, "1\n", dir.path());
    EXPECT_EQ(r.out.rfind(kUsage, 0), 0u) << r.out;
    EXPECT_GT(r.out.size(), kUsage.size() + 200) << "help is more than the usage line";
    EXPECT_NE(r.out.find("printf '1\\n\\n' | slotfit data"), std::string::npos);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  RunResult v = runSlotfit({"--version"}, "", dir.path());
  EXPECT_EQ(v.out, std::string("slotfit ") + SLOTFIT_VERSION + "\n");
  EXPECT_EQ(v.err, "");
  EXPECT_EQ(v.status, 0);
}

TEST(CommandLine, DirectoryNamedLikeAnOptionIsReachedWithItsPath) {
  TempDir dir;
  dir.mkdir("--help");
  dir.write("--help/a.jsonl", "{}\n");
  RunResult r = runSlotfit({"./--help"}, "", dir.path());
  EXPECT_EQ(r.out, std::string(kCyan) + "Found JSONL files:" + kReset + "\n  [1] a.jsonl\n\n" + kCyan +
                       "Enter file index or name (empty to cancel): " + kReset + kYellow + "Cancelled." +
                       kReset + "\n");
  EXPECT_EQ(r.status, 0);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command with its standard error kept; returns the exit status
// (-1 when it could not run). The command is killed after the harness's child
// timeout, which fails the test.
int shell(const std::string& command, const TempDir& io, std::string& errText) {
  const auto seconds = std::to_string(test_support::kChildTimeout.count());
  int status = std::system(("timeout -k 5 " + seconds + " " + command + " 2>" + io.at("stderr")).c_str());
  errText = io.read("stderr");
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 124 || WEXITSTATUS(status) == 137)) {
    ADD_FAILURE() << command << ": did not finish within " << seconds << " s and was killed";
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ManualPage, RendersWithoutWarnings) {
  if (std::system("command -v man >/dev/null 2>&1") != 0) GTEST_SKIP() << "man is not installed";
  TempDir io;
  std::string warnings;
  int status = shell(std::string("man --warnings -l ") + SLOTFIT_SOURCE_DIR + "/doc/slotfit.1 >/dev/null", io,
                     warnings);
  EXPECT_EQ(warnings, "");
  EXPECT_EQ(status, 0);
}

TEST(Install, PutsTheCommandAndItsManualPageUnderThePrefix) {
  TempDir prefix;
  std::string errText;
  int status = shell(std::string("'") + SLOTFIT_CMAKE_COMMAND + "' --install '" + SLOTFIT_BINARY_DIR +
                         "' --prefix '" + prefix.path() + "' >/dev/null",
                     prefix, errText);
  ASSERT_EQ(status, 0) << errText;
  EXPECT_EQ(::access(prefix.at("bin/slotfit").c_str(), X_OK), 0);
  EXPECT_EQ(prefix.read("share/man/man1/slotfit.1"),
            slurp(std::string(SLOTFIT_SOURCE_DIR) + "/doc/slotfit.1"));
}

// Reads a terminal's master side until every slave end is closed (EIO).
std::string readAll(int master) {
  std::string received;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return received;
    received.append(buf, static_cast<size_t>(n));
  }
}

// Runs the command as runSlotfit does, with standard output and standard
// error on one pseudo-terminal; returns every byte the terminal received.
std::string runOnTerminal(const std::vector<std::string>& args, const std::string& input,
                          const std::string& cwd, int& status, unsigned short columns = 500) {
  struct winsize size = {};
  size.ws_row = 50;
  size.ws_col = columns;  // by default wide enough that nothing wraps
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    ADD_FAILURE() << "openpty failed";
    return {};
  }
  std::string received;
  std::thread reader([&] { received = readAll(master); });  // the terminal never fills up
  RunResult r = runSlotfit(args, input, cwd, [slave] {
    return ::dup2(slave, STDOUT_FILENO) >= 0 && ::dup2(slave, STDERR_FILENO) >= 0;
  });
  ::close(slave);
  reader.join();
  ::close(master);
  status = r.status;
  return received;
}

// Under auto each stream follows its own terminal: standard error on one,
// standard output into a pipe.
TEST(Colour, EachStreamFollowsItsOwnTerminal) {
  TempDir dir;
  dir.write("good.jsonl", paddedStore({"{}"}, 10));
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::string terminal;
  std::thread reader([&] { terminal = readAll(master); });
  RunResult r = runSlotfit({"--check", "good.jsonl", "missing.jsonl"}, "", dir.path(),
                           [slave] { return ::dup2(slave, STDERR_FILENO) >= 0; });
  ::close(slave);
  reader.join();
  ::close(master);
  EXPECT_EQ(r.out, "good.jsonl: ok\n");
  EXPECT_EQ(terminal, std::string(kRed) + "Error:" + kReset +
                          " read file: open missing.jsonl: no such file or directory\r\n");
  EXPECT_EQ(r.status, 2);
}

// The text a terminal shows after receiving `bytes`: printable bytes written
// at the cursor, CR, LF (the terminal turns LF into CR LF), ESC 7 / ESC 8
// (save and restore the cursor), ESC [K (clear to the end of the line).
// Colour sequences are dropped: their placement is checked by the other
// end-to-end tests. Any other sequence fails the test.
std::string screenText(const std::string& bytes) {
  std::vector<std::string> rows(1);
  size_t row = 0, col = 0, savedRow = 0, savedCol = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      col = 0;
      if (++row == rows.size()) rows.emplace_back();
    } else if (c == '\x1b' && i + 1 < bytes.size() && (bytes[i + 1] == '7' || bytes[i + 1] == '8')) {
      if (bytes[++i] == '7') {
        savedRow = row, savedCol = col;
      } else {
        row = savedRow, col = savedCol;
      }
    } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      size_t end = bytes.find_first_not_of("0123456789;", i + 2);
      if (end == std::string::npos) end = bytes.size() - 1;
      if (bytes[end] == 'K' && end == i + 2) {
        if (rows[row].size() > col) rows[row].resize(col);
      } else if (bytes[end] != 'm') {
        ADD_FAILURE() << "unexpected sequence at byte " << i;
      }
      i = end;
    } else {
      std::string& line = rows[row];
      if (line.size() < col) line.resize(col, ' ');
      if (col < line.size()) {
        line[col] = c;
      } else {
        line.push_back(c);
      }
      ++col;
    }
  }
  std::string text;
  for (const std::string& line : rows) text += line + "\n";
  return text;
}

// Runs `body` with this process's standard error on a pseudo-terminal;
// returns every byte the terminal received.
template <class Body>
std::string onTerminalStderr(Body body) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty failed";
    return {};
  }
  int saved = ::dup(STDERR_FILENO);
  ::dup2(slave, STDERR_FILENO);
  body();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(slave);
  std::string received = readAll(master);
  ::close(master);
  return received;
}

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(ProgressLine, DrawnThrottledAndErasedBeforeEveryMessage) {
  std::string received = onTerminalStderr([] {
    Progress small("small", 256 * kMiB);  // not more than 256 MiB: never shown
    small.advance(128 * kMiB);
    small.advance(256 * kMiB);
    Progress large("rewriting", 300 * kMiB);
    large.advance(1 * kMiB);
    large.advance(8 * kMiB);   // first check: drawn at once
    large.advance(16 * kMiB);  // within a quarter second: not redrawn
    EXPECT_TRUE(err("note\n").ok());
  });
  EXPECT_EQ(received.find("small"), std::string::npos);
  EXPECT_NE(received.find("rewriting... 2%"), std::string::npos) << received;
  EXPECT_EQ(received.find("rewriting... 5%"), std::string::npos) << received;
  EXPECT_EQ(screenText(received), screenText("note\n"));

  received = onTerminalStderr([] {
    Progress large("rewriting", 300 * kMiB);
    large.advance(300 * kMiB);
  });
  EXPECT_NE(received.find("rewriting... 100%"), std::string::npos) << received;
  EXPECT_EQ(screenText(received), screenText("")) << "the destructor erases the line";
}

TEST(ProgressLine, TextCutToTheTerminalKeepsTheFigure) {
  struct Case {
    std::string head;
    uint64_t percent;
    unsigned columns;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"measuring lines", 42, 0, "measuring lines... 42%"},  // width unknown
      {"measuring lines", 42, 500, "measuring lines... 42%"},
      {"measuring lines", 42, 23, "measuring lines... 42%"},
      {"measuring lines", 42, 22, "measuring line... 42%"},
      {"measuring lines", 42, 16, "measurin... 42%"},
      {"\xc3\xa9/x.jsonl: writing", 5, 12, "\xc3\xa9/x.j... 5%"},  // counted in code points
      {"writing", 100, 6, "... 1"},
      {"writing", 7, 1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progressText(c.head, c.percent, c.columns), c.text) << c.head << " in " << c.columns;
  }
}

// A store file of 300 MiB: "{}" records in 1024-byte slots.
void writeLargeStore(const std::string& path) {
  std::string slot = "{}" + std::string(1021, ' ') + "\n";
  std::string chunk;
  for (int i = 0; i < 1024; ++i) chunk += slot;
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < 300; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

TEST(ProgressLine, ShownOnATerminalForALongPassAndErasedWithoutTrace) {
  TempDir dir;
  dir.mkdir("data");
  writeLargeStore(dir.at("data/big.jsonl"));
  const std::string answers = "1\n\n";

  RunResult piped = runSlotfit({"data"}, answers, dir.path());
  EXPECT_EQ(piped.err, "") << "no progress when standard error is not a terminal";
  EXPECT_EQ(piped.status, 0);
  EXPECT_NE(piped.out.find("Skipped slotfit."), std::string::npos) << piped.out;

  int status = -1;
  std::string terminal = runOnTerminal({"data"}, answers, dir.path(), status);
  EXPECT_EQ(status, 0);
  size_t frame = terminal.find("measuring lines... ");
  ASSERT_NE(frame, std::string::npos) << terminal;
  size_t percentSign = terminal.find_first_not_of("0123456789", frame + 19);
  EXPECT_GT(percentSign, frame + 19);
  EXPECT_EQ(terminal[percentSign], '%');
  EXPECT_EQ(screenText(terminal), screenText(piped.out));
}

// A sparse store file of 300 MiB: 300 lines of 1 MiB, each "{", NUL bytes
// and "}" up to its line feed (a plain store of record errors), so that it takes a
// few pages of the disk.
void writeSparseStore(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  bool written = ::ftruncate(fd, static_cast<off_t>(300 * kMiB)) == 0;
  for (uint64_t line = 1; line <= 300 && written; ++line) {
    written = ::pwrite(fd, "{", 1, static_cast<off_t>((line - 1) * kMiB)) == 1 &&
              ::pwrite(fd, "}\n", 2, static_cast<off_t>(line * kMiB - 2)) == 2;
  }
  ::close(fd);
  ASSERT_TRUE(written) << path;
}

// The progress lines a terminal was sent: what follows each ESC 7 up to the
// next escape.
std::vector<std::string> progressFrames(const std::string& terminal) {
  std::vector<std::string> frames;
  for (size_t at = terminal.find("\x1b" "7"); at != std::string::npos; at = terminal.find("\x1b" "7", at + 2)) {
    const size_t end = terminal.find('\x1b', at + 2);
    frames.push_back(terminal.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2));
  }
  return frames;
}

bool hasFrameStarting(const std::vector<std::string>& frames, const std::string& head) {
  for (const std::string& frame : frames) {
    if (frame.rfind(head, 0) == 0 && frame.back() == '%') return true;
  }
  return false;
}

TEST(ProgressLine, EveryLongPassOnATerminalNamingTheStoreWhereThereMayBeSeveral) {
  TempDir dir;
  dir.mkdir("data");
  writeSparseStore(dir.at("data/big.jsonl"));
  const std::string answers = "1\n0\n";  // rewrite at the suggestion: backing up, then writing
  RunResult piped = runSlotfit({"data"}, answers, dir.path());
  EXPECT_EQ(piped.err, "") << "no progress when standard error is not a terminal";
  ASSERT_NE(piped.out.find("Slotfit completed."), std::string::npos) << piped.out;

  int status = -1;
  std::string terminal = runOnTerminal({"data"}, answers, dir.path(), status);
  EXPECT_EQ(status, 0);
  const std::vector<std::string> frames = progressFrames(terminal);
  for (const char* stage : {"measuring lines... ", "reading records... ", "backing up... ", "writing... "}) {
    EXPECT_TRUE(hasFrameStarting(frames, stage)) << stage;
  }
  EXPECT_EQ(screenText(terminal), screenText(piped.out)) << "every line erased without trace";

  const std::vector<std::string> check = {"--check", "data/big.jsonl", "data"};
  RunResult checkPiped = runSlotfit(check, "", dir.path());
  EXPECT_EQ(checkPiped.err, "");
  terminal = runOnTerminal(check, "", dir.path(), status);
  EXPECT_EQ(status, checkPiped.status);
  for (const char* head : {"data/big.jsonl: measuring lines... ", "data/big.jsonl: reading records... "}) {
    EXPECT_TRUE(hasFrameStarting(progressFrames(terminal), head)) << head;
  }
  EXPECT_EQ(screenText(terminal), screenText(checkPiped.out));
}

// The put-back of an unfinished rewrite: a store left as a rewrite at its
// own width leaves it before its first write, its backup and its marker.
TEST(ProgressLine, RestoringAnUnfinishedRewrite) {
  TempDir dir;
  dir.mkdir("data");
  writeSparseStore(dir.at("data/big.jsonl"));
  writeSparseStore(dir.at("data/big.jsonl.bak"));
  const std::string old = dir.read("data/big.jsonl");
  const JournalMarker marker{old.size(), digestOf(old), old.size(), old.size(), static_cast<int64_t>(kMiB)};
  dir.write("data/big.jsonl.journal", formatJournalMarker(marker));
  int status = -1;
  std::string terminal = runOnTerminal({"data"}, "1\n\n", dir.path(), status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(terminal.find("Restored data/big.jsonl from data/big.jsonl.bak"), std::string::npos) << terminal;
  EXPECT_TRUE(hasFrameStarting(progressFrames(terminal), "restoring... "));
  EXPECT_FALSE(dir.exists("data/big.jsonl.journal"));
}

TEST(ProgressLine, CutToANarrowTerminal) {
  TempDir dir;
  writeSparseStore(dir.at("big.jsonl"));
  RunResult piped = runSlotfit({"--report", "big.jsonl"}, "", dir.path());
  int status = -1;
  std::string terminal = runOnTerminal({"--report", "big.jsonl"}, "", dir.path(), status, 16);
  EXPECT_EQ(status, piped.status);
  const std::vector<std::string> frames = progressFrames(terminal);
  ASSERT_FALSE(frames.empty()) << terminal;
  for (const std::string& frame : frames) {
    EXPECT_LE(frame.size(), 15u) << frame;  // one column short of the width: never wrapped
    EXPECT_EQ(frame.back(), '%') << frame;
  }
  EXPECT_EQ(screenText(terminal), screenText(piped.out));
}

}  // namespace
}  // namespace slotfit::e2e
