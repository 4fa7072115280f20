#pragma once

// The text form of a statistics record in log lines: its values in field
// order between curly braces, separated by single spaces, each number in the
// shortest form that reads back exactly ("{1.234567e+06 5 0}").

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace corvid::lxc {

// fmt::formatter base for a record T that has AppendStat(std::string&, const T&).
template <typename T>
struct StatFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }

  template <typename Context>
  auto format(const T& stat, Context& ctx) const {
    std::string text;
    AppendStat(text, stat);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

}  // namespace corvid::lxc
