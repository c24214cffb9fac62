// The key text kept private whichever way it comes, end to end: a key file
// is opened only once the process cannot be dumped, only its first line is
// read and no more of it than a key may hold, no answer line of the
// dialogue is read past that bound, and a key that cannot be protected or
// derived ends the run before it is used.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "refused_call.h"

namespace slotfit::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kLongest = 65536;
const std::string kTooLong = "answer longer than 65536 bytes";
const std::string kNotProtected = "cannot protect the key: operation not permitted";

// A run that reads without bound is stopped by an address-space limit well
// before it troubles the machine (the sanitizer's shadow memory needs the
// address space: there only the timeout stops it), and by a short timeout.
constexpr auto kShortTimeout = std::chrono::seconds(10);
bool boundedMemory() {
#ifndef SLOTFIT_SHADOW_MEMORY
  const rlimit limit = {rlim_t{1} << 30, rlim_t{1} << 30};
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
#else
  return true;
#endif
}

// Standard input from /dev/zero: an endless line.
bool inputFromZero() {
  const int fd = ::open("/dev/zero", O_RDONLY);
  return fd >= 0 && ::dup2(fd, STDIN_FILENO) == STDIN_FILENO && boundedMemory();
}

bool prctlRefused() { return test_support::refuseCall(SYS_prctl, 0, PR_SET_DUMPABLE, EPERM); }

std::string procText(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether the command (exec done) sleeps: with a fifo as key file and no
// writer, it can only be waiting in the fifo's open.
bool waitsAsTheCommand(pid_t pid, const std::string& binary) {
  for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
    const std::string stat = procText(pid, "stat");
    const size_t paren = stat.rfind(')');
    const bool sleeping = paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
    if (sleeping && procText(pid, "cmdline").rfind(binary + '\0', 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(KeyFileProtection, NotDumpableBeforeTheKeyFileIsOpened) {
  // As an unprivileged user, whose own files in /proc then belong to root.
  const std::string key = "fifo key";
  EncodedStore store(key);
  ASSERT_EQ(::mkfifo(store.dir.at("key").c_str(), 0644), 0);
  InteractiveRun run({"--check", "--key-file", "key", "data/s.jsonl"}, store.dir.path(), test_support::dropPrivileges);
  ASSERT_TRUE(waitsAsTheCommand(run.pid(), run.binary())) << "the command never waited for the key file";
  EXPECT_EQ(procOwner(run.pid()), 0u) << "dumpable while the key file is opened";
  const int writer = ::open(store.dir.at("key").c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  const std::string line = key + "\n";
  EXPECT_EQ(::write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(writer);
  RunResult r = run.finish();
  EXPECT_EQ(r.out, "data/s.jsonl: ok\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(KeyFileProtection, OnlyAFirstLineOfAtMost65536BytesIsRead) {
  const std::string longest(kLongest, 'k');
  EncodedStore store(longest);
  struct Case {
    std::string name;
    std::string file;
    std::string content;  // written to `file` unless it is /dev/zero
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"65536 bytes and a line feed", "key", longest + "\nsecond line\n", true},
      {"65536 bytes, no line feed", "key", longest, true},
      {"65537 bytes", "key", longest + "k\n", false},
      {"65536 bytes and a space, counted before trimming", "key", longest + " \n", false},
      {"no line feed ever", "/dev/zero", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file != "/dev/zero") store.dir.write(c.file, c.content);
    if (c.accepted) {
      // Each record opened with the whole key.
      RunResult r = runSlotfit({"--check", "--key-file", c.file, "data/s.jsonl"}, "", store.dir.path());
      EXPECT_EQ(r.out, "data/s.jsonl: ok\n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
      continue;
    }
    for (const char* form : {"--check", "--report"}) {
      RunResult r = runSlotfit({form, "--key-file", c.file, "data/s.jsonl"}, "", store.dir.path(), boundedMemory,
                               kShortTimeout);
      EXPECT_EQ(r.out, "") << form;
      EXPECT_EQ(r.err, "Error: read key file: " + c.file + ": first line longer than 65536 bytes\n") << form;
      EXPECT_EQ(r.status, 2) << form;
    }
  }
  EXPECT_LT(childrenPeakKiB(), 256 * 1024) << "a run grew to " << childrenPeakKiB() << " KiB";
}

TEST(DialogueAnswers, NoAnswerLineLongerThan65536BytesIsRead) {
  const std::string longest(kLongest, 'k');
  EncodedStore store(longest);
  const std::string name(kLongest, 'x');
  struct Case {
    std::string name;
    std::string input;
    std::string out;
    std::string error;
  };
  const std::string listed = fileListText({"s.jsonl"});
  const std::vector<Case> cases = {
      {"file answer of 65536 bytes", name + "\n", listed,
       "file \"" + name + "\" not found in data"},
      {"file answer of 65537 bytes", name + "x\n", listed, kTooLong},
      {"file answer of 65537 bytes at the end of input", name + "x", listed, kTooLong},
      {"key answer of 65537 bytes", "1\n" + longest + "k\n\n", listed + encodedNoticeText(), kTooLong},
      {"rewrite answer of 65537 bytes", "1\n" + longest + "\n" + std::string(kLongest + 1, '8') + "\n", "", kTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = runSlotfit({"data"}, c.input, store.dir.path());
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err, errorLineText(c.error));
    EXPECT_EQ(r.status, 1);
  }

  // A key answer of 65536 bytes opens the records.
  RunResult r = runSlotfit({"data"}, "1\n" + longest + "\n\n", store.dir.path());
  EXPECT_NE(r.out.find(decodedLineText()), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  // An endless answer: the run ends at once, its memory bounded.
  r = runSlotfit({"data"}, "", store.dir.path(), inputFromZero, kShortTimeout);
  EXPECT_EQ(r.out, listed);
  EXPECT_EQ(r.err, errorLineText(kTooLong));
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(childrenPeakKiB(), 256 * 1024) << "a run grew to " << childrenPeakKiB() << " KiB";
}

TEST(KeyProtection, NoKeyIsReadWhenTheProcessCannotBeMadeUndumpable) {
  if (!test_support::callsCanBeRefused()) GTEST_SKIP() << "no system call filter for this machine";
  EncodedStore store("k");
  // The dialogue: the key prompt is shown, the key is not read.
  RunResult r = runSlotfit({"data"}, "1\nk\n\n", store.dir.path(), prctlRefused);
  EXPECT_EQ(r.out, fileListText({"s.jsonl"}) + encodedNoticeText());
  EXPECT_EQ(r.err, errorLineText(kNotProtected));
  EXPECT_EQ(r.status, 1);

  // The forms without prompts: the key file, a fifo nobody writes, is not
  // even opened (an open would wait for a writer until the timeout).
  ASSERT_EQ(::mkfifo(store.dir.at("key").c_str(), 0600), 0);
  for (const char* form : {"--check", "--report"}) {
    SCOPED_TRACE(form);
    r = runSlotfit({form, "--key-file", "key", "data/s.jsonl"}, "", store.dir.path(), prctlRefused, kShortTimeout);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + kNotProtected + "\n");
    EXPECT_EQ(r.status, 2);
  }
}

TEST(KeyProtection, AKeyThatCannotBeDerivedEndsTheRun) {
  // A library configuration under which no SHA-256 implementation may be
  // fetched: the key's digest fails.
  EncodedStore store("k");
  store.dir.write("openssl.cnf",
                  "openssl_conf = openssl_init\n[openssl_init]\nalg_section = evp_properties\n"
                  "[evp_properties]\ndefault_properties = fips=yes\n");
  store.dir.write("key", "k\n");
  const std::string config = store.dir.at("openssl.cnf");
  auto withoutDigest = [&config] { return ::setenv("OPENSSL_CONF", config.c_str(), 1) == 0; };
  const std::string prefix = "cannot derive the key: ";

  RunResult r = runSlotfit({"data"}, "1\nk\n\n", store.dir.path(), withoutDigest);
  EXPECT_EQ(r.out, fileListText({"s.jsonl"}) + encodedNoticeText());
  std::string line = errorLineText(prefix);
  line.pop_back();  // the reason is libcrypto's
  EXPECT_EQ(r.err.rfind(line, 0), 0u) << r.err;
  EXPECT_GT(r.err.size(), line.size() + 1) << "no reason given";
  EXPECT_EQ(r.status, 1);

  for (const char* form : {"--check", "--report"}) {
    SCOPED_TRACE(form);
    r = runSlotfit({form, "--key-file", "key", "data/s.jsonl"}, "", store.dir.path(), withoutDigest);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: " + prefix, 0), 0u) << r.err;
    EXPECT_EQ(r.status, 2);
  }
  // The key itself is good: without the configuration it opens the records.
  r = runSlotfit({"--check", "--key-file", "key", "data/s.jsonl"}, "", store.dir.path());
  EXPECT_EQ(r.out, "data/s.jsonl: ok\n");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace slotfit::e2e
