#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace corvid::utils {

// The outcome of an operation: empty on success, a message on failure.
// Failures travel as values between modules; nothing is thrown across them.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), set_(true) {}

  // True when the operation failed.
  explicit operator bool() const { return set_; }
  const std::string& Message() const { return message_; }

  // An error whose text is `prefix` followed by this error's text.
  Error Wrap(std::string_view prefix) const { return Error(std::string(prefix) + message_); }

 private:
  std::string message_;
  bool set_ = false;
};

}  // namespace corvid::utils

template <>
struct fmt::formatter<corvid::utils::Error> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const corvid::utils::Error& err, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
