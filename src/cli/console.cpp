#include "console.h"

#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "text.h"

namespace slotfit {
namespace {

// 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view message) {
  while (!message.empty()) {
    ssize_t n = ::write(fd, message.data(), message.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A stream that takes nothing without a reason would loop forever.
    if (n == 0) return EIO;
    message.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Error writeStream(int fd, std::string_view message, std::string_view name) {
  int e = writeAll(fd, message);
  return e == 0 ? Error{} : Error::fromErrno("write", name, e);
}

MessageHook gMessageHook = nullptr;

bool gOutputStyled = true;
bool gErrorStyled = true;

// The message without its style sequences (ESC [ digits and ";" m): the
// only escape sequences a message holds, since every name printed has its
// control bytes written out.
std::string withoutStyles(std::string_view message) {
  std::string plain;
  plain.reserve(message.size());
  for (size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\x1b' && i + 1 < message.size() && message[i + 1] == '[') {
      size_t end = message.find_first_not_of("0123456789;", i + 2);
      if (end != std::string_view::npos && message[end] == 'm') {
        i = end;
        continue;
      }
    }
    plain.push_back(message[i]);
  }
  return plain;
}

Error writeMessage(int fd, bool styled, std::string_view message, std::string_view name) {
  if (styled || message.find('\x1b') == std::string_view::npos) return writeStream(fd, message, name);
  return writeStream(fd, withoutStyles(message), name);
}

void runMessageHook() {
  if (gMessageHook != nullptr) gMessageHook();
}

}  // namespace

void style::disableStyles() {
  Bold = Red = Green = Yellow = Cyan = Reset = std::string_view();
}

void style::chooseStreamStyles(bool toOutput, bool toError) {
  if (!toOutput && !toError) disableStyles();
  gOutputStyled = toOutput;
  gErrorStyled = toError;
}

void setMessageHook(MessageHook hook) { gMessageHook = hook; }

void writeToError(std::string_view bytes) { static_cast<void>(writeAll(STDERR_FILENO, bytes)); }

Error out(std::string_view message) {
  runMessageHook();
  return writeMessage(STDOUT_FILENO, gOutputStyled, message, "standard output");
}
Error err(std::string_view message) {
  runMessageHook();
  return writeMessage(STDERR_FILENO, gErrorStyled, message, "standard error");
}

namespace {

Error answerTooLong() { return Error::make(concat("answer longer than ", uint64_t{kLongestAnswer}, " bytes")); }

}  // namespace

std::optional<size_t> AnswerReader::readLine() {
  size_t scanned = 0;
  for (;;) {
    size_t lf = pending_.view().find('\n', scanned);
    if (lf != std::string_view::npos) {
      if (lf > kLongestAnswer) return std::nullopt;
      return lf + 1;
    }
    // No line feed in more bytes than a line may hold: no more is read.
    if (pending_.size() > kLongestAnswer) return std::nullopt;
    // Read straight into the pending bytes: no other copy of a key answer
    // is left behind in a stack buffer.
    scanned = pending_.size();
    constexpr size_t kChunk = 4096;
    pending_.resize(scanned + kChunk);
    ssize_t n = ::read(fd_, pending_.data() + scanned, kChunk);
    pending_.resize(scanned + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return pending_.size();
  }
}

Result<std::string> AnswerReader::readAnswer() {
  const std::optional<size_t> length = readLine();
  if (!length) return answerTooLong();
  std::string answer(trimSpace(pending_.view().substr(0, *length)));
  pending_.eraseFront(*length);
  return answer;
}

namespace {

// While a secret answer is read from a terminal, these signals would leave
// the operator's terminal without echo; their handlers put it back first.
// The first three stop the process by default, the others end it.
constexpr int kRestoringSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP,  SIGINT, SIGQUIT,
                                     SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGPIPE};
constexpr size_t kSignalCount = sizeof kRestoringSignals / sizeof kRestoringSignals[0];

// Shared with the signal handler, set before it is installed.
int gQuietFd = -1;
termios gSavedTermios;
termios gQuietTermios;

// Whether the process may change the terminal without being a background
// job: it is in the terminal's foreground process group, or the terminal is
// not its controlling terminal (no job control applies then).
bool inForegroundOf(int fd) {
  pid_t foreground = ::tcgetpgrp(fd);
  return foreground < 0 || foreground == ::getpgrp();
}

// Every restoring signal is blocked while the handler runs, so its terminal
// calls never raise SIGTTOU, even from a background job. The signal itself
// is raised again with its default action and unblocked: an ending signal
// ends the process right there, a stop signal stops it until SIGCONT. Echo
// goes off again only once the process is back in the foreground; in the
// background the read raises SIGTTIN and comes back here.
void onSignalDuringSecret(int sig) {
  int savedErrno = errno;
  ::tcsetattr(gQuietFd, TCSANOW, &gSavedTermios);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  struct sigaction ours = {};
  ::sigaction(sig, &dfl, &ours);
  ::raise(sig);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::sigprocmask(SIG_BLOCK, &only, nullptr);
  ::sigaction(sig, &ours, nullptr);
  if (inForegroundOf(gQuietFd)) ::tcsetattr(gQuietFd, TCSANOW, &gQuietTermios);
  errno = savedErrno;
}

// The restoring signals, for holding them.
sigset_t restoringSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kRestoringSignals) sigaddset(&set, sig);
  return set;
}

// Echo off on a terminal for one read, restored on every way out: return,
// or one of kRestoringSignals (the process then ends or stops with the
// terminal as it was). Signals ignored before stay ignored.
class QuietTerminal {
 public:
  explicit QuietTerminal(int fd) : fd_(fd) {}
  ~QuietTerminal() { restore(); }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

  // Turns echo off when the descriptor is a terminal; anything else echoes
  // nothing. Error: "cannot protect the key: <reason>", the terminal and
  // the handlers then as they were.
  Error begin() {
    if (::isatty(fd_) == 0) return {};
    if (::tcgetattr(fd_, &gSavedTermios) != 0) return cannotProtectKey(errnoReason(errno));
    gQuietFd = fd_;
    gQuietTermios = gSavedTermios;
    gQuietTermios.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    installHandlers();
    // TCSANOW rather than TCSAFLUSH: answers typed ahead must survive.
    int rc;
    while ((rc = ::tcsetattr(fd_, TCSANOW, &gQuietTermios)) != 0 && errno == EINTR) {
    }
    const int failure = rc != 0 ? errno : 0;
    // tcsetattr succeeds when any one change was made: echo must be off.
    termios now;
    const bool quiet = rc == 0 && ::tcgetattr(fd_, &now) == 0 && (now.c_lflag & ECHO) == 0;
    active_ = true;
    if (quiet) return {};
    restore();
    return cannotProtectKey(failure != 0 ? errnoReason(failure) : "echo stays on");
  }

  // Whether echo was turned off: the operator's Enter was then not shown.
  bool active() const { return active_; }

 private:
  void installHandlers() {
    struct sigaction handler = {};
    handler.sa_handler = onSignalDuringSecret;
    handler.sa_mask = restoringSet();
    for (size_t i = 0; i < kSignalCount; ++i) {
      ::sigaction(kRestoringSignals[i], nullptr, &previous_[i]);
      if (previous_[i].sa_handler != SIG_IGN) ::sigaction(kRestoringSignals[i], &handler, nullptr);
    }
  }

  // The handlers go first, then echo comes back, with the restoring signals
  // held across both: one that comes meanwhile acts once the terminal is as
  // it was, by its previous disposition, and cannot turn echo off again.
  void restore() {
    if (!active_) return;
    const sigset_t restoring = restoringSet();
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &restoring, &before);
    for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kRestoringSignals[i], &previous_[i], nullptr);
    ::tcsetattr(gQuietFd, TCSANOW, &gSavedTermios);
    gQuietFd = -1;
    active_ = false;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  int fd_;
  bool active_ = false;
  struct sigaction previous_[kSignalCount] = {};
};

}  // namespace

Result<WipedBuffer> AnswerReader::readSecretAnswer() {
  if (Error e = protectKeyFromDumps(); e.failed()) return e;
  std::optional<size_t> length;
  bool unseenLineFeed = false;
  {
    QuietTerminal quiet(fd_);
    if (Error e = quiet.begin(); e.failed()) return e;
    unseenLineFeed = quiet.active();
    length = readLine();
  }
  if (unseenLineFeed) {
    if (Error e = out("\n"); e.failed()) return e;
  }
  if (!length) return answerTooLong();
  WipedBuffer answer;
  answer.append(trimSpace(pending_.view().substr(0, *length)));
  pending_.eraseFront(*length);
  return Result<WipedBuffer>(std::move(answer));
}

}  // namespace slotfit
