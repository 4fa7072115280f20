#pragma once

// The parser's own record of the declared options, shared by the parsing and
// the help-writing halves of the module. Not part of the module's interface.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/error.h"

namespace corvid::flags::detail {

enum class Kind { String, Bool, Duration, Int };

// One declared option: its declaration and the storage of its value.
struct Flag {
  std::string name;
  std::string help;
  char shortName = 0;
  std::optional<std::string> defaultValue;
  bool hidden = false;
  Kind kind = Kind::String;

  std::string stringValue;
  bool boolValue = false;
  std::chrono::nanoseconds durationValue{0};
  std::int64_t intValue = 0;

  bool IsBool() const { return kind == Kind::Bool; }
  // Stores `value` read according to the kind; the reader's error otherwise.
  utils::Error Set(std::string_view value);
  // Back to the zero value of the kind, then the default if there is one.
  utils::Error Reset();
};

// The declared options in declaration order, the parser's own included.
struct Options {
  std::vector<Flag*> flags;

  Flag* help = nullptr;
  Flag* helpLong = nullptr;
  Flag* helpMan = nullptr;
  Flag* completionBash = nullptr;
  Flag* completionScriptBash = nullptr;
  Flag* completionScriptZsh = nullptr;

  Flag* FindLong(std::string_view name) const;
  // `letter` is one character of the command line (possibly several bytes).
  Flag* FindShort(std::string_view letter) const;

  // Parsing (flags.cpp): the whole command line, with help, generated texts
  // and error lines written out.
  std::optional<int> Parse(std::string_view program, const std::vector<std::string>& args,
                           std::FILE* out, std::FILE* err);

  // Help and manual page (usage.cpp).

  // "usage: ...", the option table and a closing empty line.
  std::string HelpText(std::string_view name, int width) const;
  std::string ManPage(std::string_view name) const;

  // Shell completion (completion.cpp).

  // Candidates for the last word of `words` (the command line being
  // completed, without the program), one per line.
  std::string CompletionCandidates(const std::vector<std::string>& words) const;
};

// The base name of the program path, as usage and error lines show it.
std::string ProgramName(std::string_view program);

// Width of the text written to `stream`: COLUMNS when it is a number, else
// the terminal's width, else 80.
int OutputWidth(std::FILE* stream);

// Scripts that hook the program's completion into bash and zsh
// (completion.cpp).
std::string BashCompletionScript(std::string_view name);
std::string ZshCompletionScript(std::string_view name);

}  // namespace corvid::flags::detail
