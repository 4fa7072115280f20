/*
 * Cuts the command line into tokens on demand for the option parser, working on a queue of raw
 * arguments and a stack of tokens already cut. Next serves the stack first and then takes
 * arguments from the front of the queue, where "@file" lines and the rest of bundled short options
 * are put back to be read in turn. Peek leaves its token on the stack, so a following Next returns
 * the same one. Once the queue is empty, Next keeps returning End.
 */
#include "pkg/flags/tokenizer.h"

#include <utility>

#include "pkg/utils/file.h"
#include "pkg/utils/text.h"

namespace corvid::flags::detail {

namespace {

// More argument files than this in one command line can only come from files
// that name each other.
constexpr int kMaxArgumentFiles = 100;

// Length in bytes of the UTF-8 character that starts `s`.
std::size_t characterLength(std::string_view s) {
  // `s` must not be empty. The lead byte tells the length: 0xc3 starts two bytes, 0xe2 three.
  // Keeping them together lets an unknown letter appear whole in the error line.
  const auto lead = static_cast<unsigned char>(s[0]);
  std::size_t length = 1;
  if (lead >= 0xf0) {
    length = 4;
  } else if (lead >= 0xe0) {
    length = 3;
  } else if (lead >= 0xc0) {
    length = 2;
  }
  // A character cut short at the end of the argument counts as one byte, so the caller's substr
  // stays in range.
  return length <= s.size() ? length : 1;
}

// Reads an "@file": each line is one argument, except lines starting "#".
utils::Error expandArgumentFile(const std::string& path, std::vector<std::string>& lines) {
  if (path.empty()) return utils::Error("expected @ file to expand arguments from");
  std::string contents;
  bool opened = false;
  if (utils::Error err = utils::ReadFile(path, contents, opened)) {
    if (!opened)
      return utils::Error("failed to open arguments file " + utils::Quote(path) + ": " +
                          err.Message());
    return utils::Error("failed to read arguments from " + utils::Quote(path) + ": " +
                        err.Message());
  }
  std::string_view rest = contents;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A final newline adds no argument, but a blank line in between does: "a\n\nb\n" gives "a", ""
    // and "b".
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line[0] == '#') continue;
    lines.emplace_back(line);
  }
  return {};
}

}  // namespace

std::string Token::Text() const {
  switch (type) {
    case TokenType::Long:
      return "--" + value;
    case TokenType::Short:
      return "-" + value;
    case TokenType::End:
      return "<EOL>";
    default:
      return value;
  }
}

Token Tokenizer::Next() {
  // Last in, first out: Peek puts an option's name on top of the value pushed while cutting it, so
  // the name still comes out first.
  if (!pushed_.empty()) {
    Token token = std::move(pushed_.back());
    pushed_.pop_back();
    return token;
  }
  if (args_.empty()) return {TokenType::End, {}};
  std::string arg = std::move(args_.front());
  args_.pop_front();

  // After "--" even words starting with "-" or "@" pass unchanged.
  if (argsOnly_) return {TokenType::Arg, std::move(arg)};
  if (arg == "--") {
    argsOnly_ = true;
    return Next();
  }
  if (arg.starts_with("--")) {
    const std::size_t equals = arg.find('=');
    if (equals != std::string::npos) {
      // Splits at the first "=": "--a=b=c" gives the name "a" and the value "b=c", and "--a=" an
      // empty value. A switch takes no value, so there the pushed token is left over and the
      // parser reports it as unexpected.
      Push({TokenType::Arg, arg.substr(equals + 1)});
      return {TokenType::Long, arg.substr(2, equals - 2)};
    }
    return {TokenType::Long, arg.substr(2)};
  }
  if (arg.starts_with("-")) return shortToken(arg);
  if (arg.starts_with("@")) {
    // Counts over the whole command line and never goes down, so a file that names itself ends in
    // an error instead of looping.
    if (++argumentFiles_ > kMaxArgumentFiles) {
      return {TokenType::Error, "failed to read arguments from " + utils::Quote(arg.substr(1)) +
                                    ": too many nested argument files"};
    }
    std::vector<std::string> lines;
    if (utils::Error err = expandArgumentFile(arg.substr(1), lines))
      return {TokenType::Error, err.Message()};
    // The lines take the place of the "@file" word, ahead of the arguments after it, and may hold
    // options, "--" or further "@file" words.
    args_.insert(args_.begin(), lines.begin(), lines.end());
    return Next();
  }
  return {TokenType::Arg, std::move(arg)};
}

const Token& Tokenizer::Peek() {
  // The reference points into the stack, so it holds only until the next call to Next or Push.
  if (pushed_.empty()) pushed_.push_back(Next());
  return pushed_.back();
}

Token Tokenizer::shortToken(const std::string& arg) {
  // A lone "-" becomes a short option with no letter, which FindShort never matches.
  if (arg.size() == 1) return {TokenType::Short, {}};
  const std::size_t length = characterLength(std::string_view(arg).substr(1));
  std::string letter = arg.substr(1, length);
  const std::string rest = arg.substr(1 + length);
  const Flag* flag = app_.FindShort(letter);
  if (flag != nullptr && !flag->IsBool()) {
    // -cVALUE
    if (!rest.empty()) Push({TokenType::Arg, rest});
    return {TokenType::Short, std::move(letter)};
  }
  // Switches and unknown letters may be bundled: -hx is -h -x.
  if (!rest.empty()) args_.push_front("-" + rest);
  return {TokenType::Short, std::move(letter)};
}

}  // namespace corvid::flags::detail
