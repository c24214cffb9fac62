#include "console.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "progress.h"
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

// A progress line on the terminal goes before any message, so the screen
// holds what the dialogue printed and nothing else.
void eraseProgressLine() { writeAll(STDERR_FILENO, takeProgressErasure()); }

}  // namespace

void out(std::string_view message) {
  eraseProgressLine();
  writeAll(STDOUT_FILENO, message);
}
void err(std::string_view message) {
  eraseProgressLine();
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
    scanned = pending_.size();
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string line;
      line.swap(pending_);
      return line;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

std::string AnswerReader::readAnswer() { return std::string(trimSpace(readLine())); }

std::string AnswerReader::readSecretAnswer() { return readAnswer(); }

}  // namespace slotfit
