// The error value every operation returns: success, or a message.
//
// A default-constructed Error is success. Wrapping adds context in front of a
// cause ("read file: <cause>"). A file-system cause is made from the operation
// word, the path and errno: "open data/x.jsonl: no such file or directory".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace slotfit {

class [[nodiscard]] Error {
 public:
  Error() = default;

  static Error make(std::string message) { return Error(std::move(message)); }
  // "<op> <path>: <reason>", reason = the system's text for errnum with its
  // first letter in lower case, path in its printableName form (text.h).
  static Error fromErrno(std::string_view op, std::string_view path, int errnum);

  bool ok() const { return !failed_; }
  bool failed() const { return failed_; }
  const std::string& message() const { return message_; }

 private:
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}
  bool failed_ = false;
  std::string message_;
};

// "context: cause".
Error wrap(std::string_view context, const Error& cause);

// The system's reason text for errnum, first letter in lower case.
std::string errnoReason(int errnum);

// The failure a Result made from a success Error holds.
inline constexpr std::string_view kResultWithoutValue = "internal error: result without a value";

// A value or the error that kept it from being made. A Result made from an
// Error always fails: a success Error has no value to give, so it is a
// programming error and becomes the failure kResultWithoutValue instead of a
// Result that reads as ok with nothing in it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error)  // NOLINT: implicit by design
      : error_(error.ok() ? Error::make(std::string(kResultWithoutValue)) : std::move(error)) {}

  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace slotfit
