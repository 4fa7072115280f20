#include "pkg/flags/flags.h"

#include <cmath>
#include <deque>
#include <set>
#include <utility>

#include "pkg/flags/model.h"
#include "pkg/utils/file.h"
#include "pkg/utils/text.h"
#include "pkg/utils/units.h"

namespace corvid::flags {

using detail::Flag;
using detail::Kind;
using detail::Options;

namespace {

// More argument files than this in one command line can only come from files
// that name each other.
constexpr int kMaxArgumentFiles = 100;

utils::Error parseBool(std::string_view text, bool& value) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
      text == "True") {
    value = true;
    return {};
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False") {
    value = false;
    return {};
  }
  return utils::Error("invalid boolean " + utils::Quote(text));
}

utils::Error parseInt(std::string_view text, std::int64_t& value) {
  double number = 0;
  if (utils::Error err = utils::ParseFloat(text, number)) return err;
  // Cutting toward zero must land inside 64 bits; NaN and infinities never do.
  const double cut = std::trunc(number);
  if (!(cut >= -9223372036854775808.0 && cut < 9223372036854775808.0)) {
    return utils::Error("number out of range " + utils::Quote(text));
  }
  value = static_cast<std::int64_t>(cut);
  return {};
}

// Length in bytes of the UTF-8 character that starts `s`.
std::size_t characterLength(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  std::size_t length = 1;
  if (lead >= 0xf0) {
    length = 4;
  } else if (lead >= 0xe0) {
    length = 3;
  } else if (lead >= 0xc0) {
    length = 2;
  }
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
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line[0] == '#') continue;
    lines.emplace_back(line);
  }
  return {};
}

enum class TokenType { Long, Short, Arg, Error, End };

struct Token {
  TokenType type = TokenType::End;
  std::string value;

  // The token as the user wrote it, for messages.
  std::string Text() const {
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
};

// Splits the arguments into tokens one at a time, so that "@file" arguments
// are read only when reached and "--" switches to plain arguments.
class Tokenizer {
 public:
  Tokenizer(const Options& app, const std::vector<std::string>& args)
      : app_(app), args_(args.begin(), args.end()) {}

  Token Next() {
    if (!pushed_.empty()) {
      Token token = std::move(pushed_.back());
      pushed_.pop_back();
      return token;
    }
    if (args_.empty()) return {TokenType::End, {}};
    std::string arg = std::move(args_.front());
    args_.pop_front();

    if (argsOnly_) return {TokenType::Arg, std::move(arg)};
    if (arg == "--") {
      argsOnly_ = true;
      return Next();
    }
    if (arg.starts_with("--")) {
      const std::size_t equals = arg.find('=');
      if (equals != std::string::npos) {
        Push({TokenType::Arg, arg.substr(equals + 1)});
        return {TokenType::Long, arg.substr(2, equals - 2)};
      }
      return {TokenType::Long, arg.substr(2)};
    }
    if (arg.starts_with("-")) return shortToken(arg);
    if (arg.starts_with("@")) {
      if (++argumentFiles_ > kMaxArgumentFiles) {
        return {TokenType::Error, "failed to read arguments from " + utils::Quote(arg.substr(1)) +
                                      ": too many nested argument files"};
      }
      std::vector<std::string> lines;
      if (utils::Error err = expandArgumentFile(arg.substr(1), lines))
        return {TokenType::Error, err.Message()};
      args_.insert(args_.begin(), lines.begin(), lines.end());
      return Next();
    }
    return {TokenType::Arg, std::move(arg)};
  }

  const Token& Peek() {
    if (pushed_.empty()) pushed_.push_back(Next());
    return pushed_.back();
  }

  void Push(Token token) { pushed_.push_back(std::move(token)); }

 private:
  Token shortToken(const std::string& arg) {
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

  const Options& app_;
  std::deque<std::string> args_;
  std::vector<Token> pushed_;
  bool argsOnly_ = false;
  int argumentFiles_ = 0;
};

// An option as found on the command line, with the value it gets.
struct Element {
  Flag* flag;
  std::string value;
};

// Reads one option and its value; the error text when it cannot.
utils::Error parseFlag(const Options& app, Tokenizer& tokens, std::vector<Element>& elements) {
  const Token token = tokens.Next();
  const std::string written = token.Text();
  Flag* flag = nullptr;
  bool invert = false;
  if (token.type == TokenType::Long) {
    flag = app.FindLong(token.value);
    if (flag == nullptr && token.value.starts_with("no-")) {
      flag = app.FindLong(std::string_view(token.value).substr(3));
      invert = true;
    }
    if (flag == nullptr) return utils::Error("unknown long flag '" + written + "'");
  } else {
    flag = app.FindShort(token.value);
    if (flag == nullptr) return utils::Error("unknown short flag '" + written + "'");
  }

  if (flag->IsBool()) {
    elements.push_back({flag, invert ? "false" : "true"});
    return {};
  }
  if (invert) return utils::Error("unknown long flag '" + written + "'");
  if (tokens.Peek().type != TokenType::Arg)
    return utils::Error("expected argument for flag '" + written + "'");
  elements.push_back({flag, tokens.Next().value});
  return {};
}

void writeError(std::FILE* err, std::string_view name, const utils::Error& error) {
  std::fprintf(err, "%.*s: error: %s, try --help\n", static_cast<int>(name.size()), name.data(),
               error.Message().c_str());
  std::fflush(err);
}

void writeText(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

bool requested(const std::vector<Element>& elements, const Flag* flag) {
  for (const Element& element : elements) {
    if (element.flag == flag && element.value == "true") return true;
  }
  return false;
}

std::vector<std::string>& processArgs() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

// The private halves of the interface: a clause's state is the parser's
// record of the option, and the application owns both.
struct FlagClause::State : detail::Flag {};

struct Application::Impl {
  detail::Options options;
  std::vector<std::unique_ptr<FlagClause::State>> states;
  std::vector<std::unique_ptr<FlagClause>> clauses;
  FlagClause* help = nullptr;

  FlagClause& Add(std::string name, std::string help) {
    auto state = std::make_unique<FlagClause::State>();
    state->name = std::move(name);
    state->help = std::move(help);
    options.flags.push_back(state.get());
    clauses.push_back(std::unique_ptr<FlagClause>(new FlagClause(state.get())));
    states.push_back(std::move(state));
    return *clauses.back();
  }
};

utils::Error detail::Flag::Set(std::string_view value) {
  switch (kind) {
    case Kind::String:
      stringValue.assign(value);
      return {};
    case Kind::Bool:
      return parseBool(value, boolValue);
    case Kind::Duration:
      return utils::ParseDuration(value, durationValue);
    case Kind::Int:
      return parseInt(value, intValue);
  }
  return {};
}

utils::Error detail::Flag::Reset() {
  stringValue.clear();
  boolValue = false;
  durationValue = std::chrono::nanoseconds(0);
  intValue = 0;
  if (!defaultValue) return {};
  return Set(*defaultValue);
}

FlagClause& FlagClause::Short(char letter) {
  state_->shortName = letter;
  return *this;
}

FlagClause& FlagClause::Default(std::string value) {
  state_->defaultValue = std::move(value);
  return *this;
}

FlagClause& FlagClause::Hidden() {
  state_->hidden = true;
  return *this;
}

std::string& FlagClause::String() {
  state_->kind = Kind::String;
  return state_->stringValue;
}

bool& FlagClause::Bool() {
  state_->kind = Kind::Bool;
  return state_->boolValue;
}

std::chrono::nanoseconds& FlagClause::Duration() {
  state_->kind = Kind::Duration;
  return state_->durationValue;
}

std::int64_t& FlagClause::Int() {
  state_->kind = Kind::Int;
  return state_->intValue;
}

Flag* Options::FindLong(std::string_view name) const {
  for (Flag* flag : flags) {
    if (flag->name == name) return flag;
  }
  return nullptr;
}

Flag* Options::FindShort(std::string_view letter) const {
  if (letter.size() != 1) return nullptr;
  for (Flag* flag : flags) {
    if (flag->shortName != 0 && flag->shortName == letter[0]) return flag;
  }
  return nullptr;
}

std::optional<int> Options::Parse(std::string_view program, const std::vector<std::string>& args,
                                  std::FILE* out, std::FILE* err) {
  const std::string name = ProgramName(program);

  // Read the options and their values. The first syntax error stops the
  // reading; what was read before it still counts for the generators below.
  Tokenizer tokens(*this, args);
  std::vector<Element> elements;
  utils::Error parseError;
  for (;;) {
    const Token& next = tokens.Peek();
    if (next.type != TokenType::Long && next.type != TokenType::Short) break;
    parseError = parseFlag(*this, tokens, elements);
    if (parseError) break;
  }
  if (!parseError) {
    const Token& next = tokens.Peek();
    if (next.type == TokenType::Error) {
      parseError = utils::Error(next.value);
    } else if (next.type != TokenType::End) {
      parseError = utils::Error("unexpected " + next.Text());
    }
  }

  // Options not given take their defaults now.
  const bool helpWanted = requested(elements, help);
  if (!helpWanted) {
    std::set<const Flag*> given;
    for (const Element& element : elements) given.insert(element.flag);
    for (Flag* flag : flags) {
      if (given.count(flag) != 0) continue;
      if (utils::Error error = flag->Reset()) {
        writeError(err, name, error);
        return 1;
      }
    }
  }

  utils::Error valueError;
  std::set<const Flag*> seen;
  for (const Element& element : elements) {
    if (!seen.insert(element.flag).second) {
      valueError = utils::Error("flag '" + element.flag->name + "' cannot be repeated");
      break;
    }
    if ((valueError = element.flag->Set(element.value))) break;
  }

  if (completionBash->boolValue) {
    std::vector<std::string> words;
    bool skipped = false;
    for (const std::string& arg : args) {
      if (!skipped && arg == "--completion-bash") {
        skipped = true;
        continue;
      }
      words.push_back(arg);
    }
    writeText(out, CompletionCandidates(words));
    return 0;
  }
  for (const Element& element : elements) {
    if (element.value != "true") continue;
    if (element.flag == helpLong) {
      writeText(out, HelpText(name, OutputWidth(out)));
      return 0;
    }
    if (element.flag == helpMan) {
      writeText(out, ManPage(name));
      return 0;
    }
    if (element.flag == completionScriptBash) {
      writeText(out, BashCompletionScript(name));
      return 0;
    }
    if (element.flag == completionScriptZsh) {
      writeText(out, ZshCompletionScript(name));
      return 0;
    }
  }

  if (parseError) {
    writeError(err, name, parseError);
    return 1;
  }
  if (helpWanted) {
    writeText(err, HelpText(name, OutputWidth(err)));
    return 0;
  }
  if (valueError) {
    writeError(err, name, valueError);
    return 1;
  }
  return std::nullopt;
}

Application::Application() : impl_(std::make_unique<Impl>()) {
  detail::Options& options = impl_->options;
  // The help texts of the built-in options are fixed: --help shows the first
  // row to the letter, and operators' scripts match it.
  impl_->help =
      &impl_->Add("help", "Show context-sensitive help (also try --help-long and --help-man).");
  impl_->help->Bool();
  options.help = options.flags.back();
  auto hidden = [this, &options](std::string name, std::string help) {
    impl_->Add(std::move(name), std::move(help)).Hidden().Bool();
    return options.flags.back();
  };
  options.helpLong = hidden("help-long", "Generate long help.");
  options.helpMan = hidden("help-man", "Generate a man page.");
  options.completionBash =
      hidden("completion-bash", "Output possible completions for the given args.");
  options.completionScriptBash =
      hidden("completion-script-bash", "Generate completion script for bash.");
  options.completionScriptZsh =
      hidden("completion-script-zsh", "Generate completion script for ZSH.");
}

Application::~Application() = default;

FlagClause& Application::Flag(std::string name, std::string help) {
  return impl_->Add(std::move(name), std::move(help));
}

FlagClause& Application::HelpFlag() { return *impl_->help; }

std::optional<int> Application::Parse(std::string_view program,
                                      const std::vector<std::string>& args, std::FILE* out,
                                      std::FILE* err) {
  return impl_->options.Parse(program, args, out, err);
}

Application& CommandLine() {
  // Built on first use: options are declared from static initialisers of
  // several files, in an order this file does not control.
  static Application app;
  return app;
}

void SetArgs(int argc, char** argv) {
  std::vector<std::string>& args = processArgs();
  args.assign(argv, argv + argc);
}

const std::vector<std::string>& Args() { return processArgs(); }

}  // namespace corvid::flags
