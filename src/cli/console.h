// The console conventions: the six styles, unbuffered message output, and the
// one answer reader over standard input that serves every prompt of a run.
//
// The styles are values rather than constants so that main can turn colour
// off for the whole run (NO_COLOR, or output that is not a terminal in the
// forms without prompts) before anything is printed or any thread started.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "wiped_buffer.h"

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

// Whether standard output and standard error each take the styles, for the
// rest of the run: a stream without them has every style removed from its
// messages; neither stream: disableStyles().
void chooseStreamStyles(bool toOutput, bool toError);
}  // namespace style

// Write one whole message to standard output / standard error at once, with
// no buffering across messages. The message hook, when one is set, runs
// first. A stream that cannot take the message (EIO, ENOSPC, EPIPE while
// SIGPIPE is ignored, ...) gives "write standard output: <reason>" /
// "write standard error: <reason>"; the caller ends the run. With SIGPIPE
// at its default a closed pipe ends the process as usual.
Error out(std::string_view message);
Error err(std::string_view message);

// A hook run before every message, for a line drawn on the terminal that a
// message must not be mixed with (the progress line erases itself). One hook
// at a time; nullptr removes it.
using MessageHook = void (*)();
void setMessageHook(MessageHook hook);

// Writes bytes to standard error as they are, without running the hook: for
// the hook itself and for what it draws. Its write errors are ignored: what
// it draws is a courtesy, and the next message to the stream notices them.
void writeToError(std::string_view bytes);

// Reads answers from a file descriptor, one line each. Bytes read past the
// line are kept for the next answer, so answers typed ahead are consumed in
// order. End of input is not remembered: each call reads the descriptor again.
// A line is at most kLongestAnswer bytes (text.h), its line feed not
// counted; reading stops once a line is longer, so no input grows the
// reader's buffer beyond that and one read. Error: "answer longer than
// 65536 bytes"; the run ends on it.
class AnswerReader {
 public:
  explicit AnswerReader(int fd = 0) : fd_(fd) {}
  // The bytes up to and including the next line feed (or up to the end of
  // input), with surrounding white space removed. Read errors end the answer.
  Result<std::string> readAnswer();
  // The same, for a key text. The process is made non-dumpable first
  // (protectKeyFromDumps). When the descriptor is a terminal, echo is off
  // during the read and back on afterwards; a signal that ends a process by
  // default (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2,
  // SIGPIPE) puts it back and then ends the process as it would have, a stop
  // signal (SIGTSTP, SIGTTIN, SIGTTOU) puts it back, stops, and turns echo
  // off again on SIGCONT; signals already ignored stay ignored. At the end
  // the handlers go before echo comes back, with those signals held
  // meanwhile, so none can turn echo off again. The operator's unseen line
  // feed is then printed with out("\n"). When the process cannot be made
  // non-dumpable, or echo cannot be turned off on a terminal (a descriptor
  // that is no terminal echoes nothing), nothing is read: "cannot protect
  // the key: <reason>". Otherwise it behaves as readAnswer. Every byte of
  // the line is held in wiped buffers only, the returned one included.
  Result<WipedBuffer> readSecretAnswer();

 private:
  // The length of the next line in pending_: up to and including its line
  // feed, or everything up to the end of input; nothing when the line is
  // longer than kLongestAnswer.
  std::optional<size_t> readLine();
  int fd_;
  WipedBuffer pending_;
};

}  // namespace slotfit
