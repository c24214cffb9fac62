#include "console.h"

#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "text.h"

namespace slotfit {
namespace {

void writeAll(int fd, std::string_view message) {
  while (!message.empty()) {
    ssize_t n = ::write(fd, message.data(), message.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    message.remove_prefix(static_cast<size_t>(n));
  }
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

void writeToError(std::string_view bytes) { writeAll(STDERR_FILENO, bytes); }

void out(std::string_view message) {
  runMessageHook();
  writeAll(STDOUT_FILENO, message);
}
void err(std::string_view message) {
  runMessageHook();
  writeAll(STDERR_FILENO, message);
}

std::string AnswerReader::readLine() {
  size_t scanned = 0;
  for (;;) {
    size_t lf = pending_.find('\n', scanned);
    if (lf != std::string::npos) {
      std::string line = pending_.substr(0, lf + 1);
      pending_.erase(0, lf + 1);
      return line;
    }
    // Read straight into the pending bytes: no other copy of a key answer
    // is left behind in a stack buffer.
    scanned = pending_.size();
    constexpr size_t kChunk = 4096;
    pending_.resize(scanned + kChunk);
    ssize_t n = ::read(fd_, pending_.data() + scanned, kChunk);
    pending_.resize(scanned + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string line;
      line.swap(pending_);
      return line;
    }
  }
}

std::string AnswerReader::readAnswer() { return std::string(trimSpace(readLine())); }

namespace {

// While a secret answer is read from a terminal, these signals would leave
// the operator's terminal without echo; their handlers put it back first.
constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGTSTP};
constexpr size_t kSignalCount = sizeof kRestoringSignals / sizeof kRestoringSignals[0];

// Shared with the signal handler, set before it is installed.
int gQuietFd = -1;
termios gSavedTermios;
termios gQuietTermios;

void onSignalDuringSecret(int sig) {
  int savedErrno = errno;
  ::tcsetattr(gQuietFd, TCSANOW, &gSavedTermios);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  struct sigaction ours = {};
  ::sigaction(sig, &dfl, &ours);
  ::raise(sig);  // pending until unblocked below or on return
  if (sig == SIGTSTP) {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);  // stops here until SIGCONT
    ::sigaction(SIGTSTP, &ours, nullptr);
    ::tcsetattr(gQuietFd, TCSANOW, &gQuietTermios);
  }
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
    out("\n");  // the operator's Enter was not echoed
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

 private:
  bool active_ = false;
  struct sigaction previous_[kSignalCount] = {};
};

// Overwrites the bytes of `s` from `from` on, spare capacity included,
// keeping those before.
void wipeFrom(std::string& s, size_t from) {
  size_t size = s.size();
  s.resize(s.capacity());
  OPENSSL_cleanse(s.data() + from, s.size() - from);
  s.resize(from < size ? from : size);
}

}  // namespace

std::string AnswerReader::readSecretAnswer() {
  std::string line;
  {
    QuietTerminal quiet(fd_);
    line = readLine();
  }
  std::string answer(trimSpace(line));
  wipeFrom(line, 0);
  // Taking the line off the front leaves its bytes' copies in spare capacity.
  wipeFrom(pending_, pending_.size());
  return answer;
}

}  // namespace slotfit
