#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace corvid::utils {

// What a caller may need to tell apart; most failures only carry a text.
enum class ErrorCode {
  kFailed,            // any failure that no caller branches on
  kNotFound,          // the thing asked for does not exist
  kContainerGone,     // a container's cgroup directory is not there; Is(kNotFound) holds too
  kDeadlineExceeded,  // the time allowed ran out first
  kServerClosed,      // the server was shut down while serving
};

// The outcome of an operation: empty on success, a code and a message on
// failure. Failures travel as values between modules; nothing is thrown
// across them. Callers branch on Code(); the message is for people.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : Error(ErrorCode::kFailed, std::move(message)) {}
  Error(ErrorCode code, std::string message)
      : message_(std::move(message)), code_(code), set_(true) {}

  // True when the operation failed.
  explicit operator bool() const { return set_; }
  const std::string& Message() const { return message_; }
  // Meaningful only on failure.
  ErrorCode Code() const { return code_; }
  // True for a failure of `code`; a gone container is also a thing not found.
  bool Is(ErrorCode code) const {
    return set_ &&
           (code_ == code || (code == ErrorCode::kNotFound && code_ == ErrorCode::kContainerGone));
  }

  // An error with the same code whose text is `prefix` followed by this one's.
  Error Wrap(std::string_view prefix) const { return Error(code_, std::string(prefix) + message_); }

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::kFailed;
  bool set_ = false;
};

// The C library's text for `errnum`, its first letter lowered so that it can
// stand mid-message ("no such file or directory"); acronyms stay as they are.
std::string SystemReason(int errnum);

}  // namespace corvid::utils

template <>
struct fmt::formatter<corvid::utils::Error> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const corvid::utils::Error& err, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
