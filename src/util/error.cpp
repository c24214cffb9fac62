/*
 * Builds failure texts with the outermost context first, ending in the system's reason when the
 * cause came from errno.
 */
#include "error.h"

#include <cctype>
#include <cstring>

#include "text.h"

namespace slotfit {

std::string errnoReason(int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) {
    // tolower is undefined for a negative char, hence the cast through unsigned char.
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

Error Error::fromErrno(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(printableName(path)).append(": ").append(errnoReason(errnum));
  return Error(std::move(text));
}

// The result is a failure even when cause is a success.
Error wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return Error::make(std::move(text));
}

}  // namespace slotfit
