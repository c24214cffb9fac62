// The console conventions: the six styles, unbuffered message output, and the
// one answer reader over standard input that serves every prompt of a run.
//
// The styles are values rather than constants so that main can turn colour
// off for the whole run (NO_COLOR, or output that is not a terminal in the
// forms without prompts) before anything is printed or any thread started.
#pragma once

#include <string>
#include <string_view>

namespace slotfit {

namespace style {
inline std::string_view Bold = "\x1b[1m";
inline std::string_view Red = "\x1b[31m";
inline std::string_view Green = "\x1b[32m";
inline std::string_view Yellow = "\x1b[33m";
inline std::string_view Cyan = "\x1b[36m";
inline std::string_view Reset = "\x1b[0m";

// Makes every style the empty text, for the rest of the run.
void disableStyles();
}  // namespace style

// Write one whole message to standard output / standard error at once, with
// no buffering across messages. Write errors are ignored. The message hook,
// when one is set, runs first.
void out(std::string_view message);
void err(std::string_view message);

// A hook run before every message, for a line drawn on the terminal that a
// message must not be mixed with (the progress line erases itself). One hook
// at a time; nullptr removes it.
using MessageHook = void (*)();
void setMessageHook(MessageHook hook);

// Writes bytes to standard error as they are, without running the hook: for
// the hook itself and for what it draws.
void writeToError(std::string_view bytes);

// Reads answers from a file descriptor, one line each. Bytes read past the
// line are kept for the next answer, so answers typed ahead are consumed in
// order. End of input is not remembered: each call reads the descriptor again.
class AnswerReader {
 public:
  explicit AnswerReader(int fd = 0) : fd_(fd) {}
  // The bytes up to and including the next line feed (or up to the end of
  // input), with surrounding white space removed. Read errors end the answer.
  std::string readAnswer();
  // The same, for a key text. When the descriptor is a terminal, echo is
  // off during the read and back on afterwards, also if SIGINT, SIGTERM,
  // SIGHUP or SIGTSTP arrives meanwhile; the operator's unseen line feed is
  // then printed with out("\n"). Otherwise it behaves as readAnswer. The
  // reader wipes its own copies of the line; the caller wipes the returned
  // text with OPENSSL_cleanse(answer.data(), answer.size()) after use.
  std::string readSecretAnswer();

 private:
  std::string readLine();
  int fd_;
  std::string pending_;
};

}  // namespace slotfit
