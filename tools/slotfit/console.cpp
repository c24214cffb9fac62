#include "console.h"

#include <sys/prctl.h>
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

void runMessageHook() {
  if (gMessageHook != nullptr) gMessageHook();
}

}  // namespace

void style::disableStyles() {
  Bold = Red = Green = Yellow = Cyan = Reset = std::string_view();
}

void setMessageHook(MessageHook hook) { gMessageHook = hook; }

void writeToError(std::string_view bytes) { static_cast<void>(writeAll(STDERR_FILENO, bytes)); }

Error out(std::string_view message) {
  runMessageHook();
  return writeStream(STDOUT_FILENO, message, "standard output");
}
Error err(std::string_view message) {
  runMessageHook();
  return writeStream(STDERR_FILENO, message, "standard error");
}

size_t AnswerReader::readLine() {
  size_t scanned = 0;
  for (;;) {
    size_t lf = pending_.view().find('\n', scanned);
    if (lf != std::string_view::npos) return lf + 1;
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

std::string AnswerReader::readAnswer() {
  const size_t length = readLine();
  std::string answer(trimSpace(pending_.view().substr(0, length)));
  pending_.eraseFront(length);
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

// Echo off on a terminal for one read, restored on every way out: return,
// or one of kRestoringSignals (the process then ends or stops with the
// terminal as it was). Signals ignored before stay ignored.
class QuietTerminal {
 public:
  explicit QuietTerminal(int fd) {
    if (!::isatty(fd) || ::tcgetattr(fd, &gSavedTermios) != 0) return;
    gQuietFd = fd;
    gQuietTermios = gSavedTermios;
    gQuietTermios.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    struct sigaction handler = {};
    handler.sa_handler = onSignalDuringSecret;
    sigemptyset(&handler.sa_mask);
    for (int sig : kRestoringSignals) sigaddset(&handler.sa_mask, sig);
    for (size_t i = 0; i < kSignalCount; ++i) {
      ::sigaction(kRestoringSignals[i], nullptr, &previous_[i]);
      if (previous_[i].sa_handler != SIG_IGN) ::sigaction(kRestoringSignals[i], &handler, nullptr);
    }
    // TCSANOW rather than TCSAFLUSH: answers typed ahead must survive.
    ::tcsetattr(fd, TCSANOW, &gQuietTermios);
    active_ = true;
  }
  ~QuietTerminal() {
    if (!active_) return;
    ::tcsetattr(gQuietFd, TCSANOW, &gSavedTermios);
    for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kRestoringSignals[i], &previous_[i], nullptr);
    gQuietFd = -1;
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

  // Whether echo was turned off: the operator's Enter was then not shown.
  bool active() const { return active_; }

 private:
  bool active_ = false;
  struct sigaction previous_[kSignalCount] = {};
};

}  // namespace

Result<WipedBuffer> AnswerReader::readSecretAnswer() {
  // A core file or a debugger of the same user could read the key text, and
  // later its digest and key schedule, out of memory.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  size_t length = 0;
  bool unseenLineFeed = false;
  {
    QuietTerminal quiet(fd_);
    length = readLine();
    unseenLineFeed = quiet.active();
  }
  WipedBuffer answer;
  answer.append(trimSpace(pending_.view().substr(0, length)));
  pending_.eraseFront(length);
  if (unseenLineFeed) {
    if (Error e = out("\n"); e.failed()) return e;
  }
  return Result<WipedBuffer>(std::move(answer));
}

}  // namespace slotfit
