#include "pkg/flags/flags.h"

#include <cmath>
#include <set>
#include <utility>

#include "pkg/flags/model.h"
#include "pkg/flags/tokenizer.h"
#include "pkg/utils/text.h"
#include "pkg/utils/units.h"

namespace corvid::flags {

using detail::Flag;
using detail::Kind;
using detail::Options;
using detail::Token;
using detail::Tokenizer;
using detail::TokenType;

namespace {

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

// The options of a command line with their values, as read before any is
// stored.
struct Reading {
  std::vector<Element> elements;
  utils::Error parseError;  // the syntax error that stopped the reading
};

// Reads the options and their values. The first syntax error stops the
// reading; what was read before it still counts for the generated texts.
Reading readOptions(const Options& app, const std::vector<std::string>& args) {
  Tokenizer tokens(app, args);
  Reading reading;
  for (;;) {
    const Token& next = tokens.Peek();
    if (next.type != TokenType::Long && next.type != TokenType::Short) break;
    reading.parseError = parseFlag(app, tokens, reading.elements);
    if (reading.parseError) return reading;
  }
  const Token& next = tokens.Peek();
  if (next.type == TokenType::Error) {
    reading.parseError = utils::Error(next.value);
  } else if (next.type != TokenType::End) {
    reading.parseError = utils::Error("unexpected " + next.Text());
  }
  return reading;
}

// Options not given take their defaults; the first default that its kind
// cannot read is the error.
utils::Error resetOthers(const std::vector<Flag*>& flags, const std::vector<Element>& elements) {
  std::set<const Flag*> given;
  for (const Element& element : elements) given.insert(element.flag);
  for (Flag* flag : flags) {
    if (given.count(flag) != 0) continue;
    if (utils::Error error = flag->Reset()) return error;
  }
  return {};
}

// Stores the values given, in order, up to the first repeated option or value
// that its kind cannot read.
utils::Error setValues(const std::vector<Element>& elements) {
  std::set<const Flag*> seen;
  for (const Element& element : elements) {
    if (!seen.insert(element.flag).second) {
      return utils::Error("flag '" + element.flag->name + "' cannot be repeated");
    }
    if (utils::Error error = element.flag->Set(element.value)) return error;
  }
  return {};
}

// The words to complete: the arguments without the first --completion-bash.
std::vector<std::string> completionWords(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  bool skipped = false;
  for (const std::string& arg : args) {
    if (!skipped && arg == "--completion-bash") {
      skipped = true;
      continue;
    }
    words.push_back(arg);
  }
  return words;
}

// The text of the first hidden generator the command line switched on, to be
// written to `out`: completions, long help, the manual page or a completion
// script.
std::optional<std::string> generatedText(const Options& app, const std::vector<Element>& elements,
                                         const std::vector<std::string>& args,
                                         std::string_view name, std::FILE* out) {
  if (app.completionBash->boolValue) return app.CompletionCandidates(completionWords(args));
  for (const Element& element : elements) {
    if (element.value != "true") continue;
    if (element.flag == app.helpLong) return app.HelpText(name, detail::OutputWidth(out));
    if (element.flag == app.helpMan) return app.ManPage(name);
    if (element.flag == app.completionScriptBash) return detail::BashCompletionScript(name);
    if (element.flag == app.completionScriptZsh) return detail::ZshCompletionScript(name);
  }
  return std::nullopt;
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
  const Reading reading = readOptions(*this, args);

  const bool helpWanted = requested(reading.elements, help);
  if (!helpWanted) {
    if (utils::Error error = resetOthers(flags, reading.elements)) {
      writeError(err, name, error);
      return 1;
    }
  }
  const utils::Error valueError = setValues(reading.elements);

  // Generated texts answer even a command line with errors in it; then
  // syntax errors, help and value errors, in that order.
  if (std::optional<std::string> text = generatedText(*this, reading.elements, args, name, out)) {
    writeText(out, *text);
    return 0;
  }
  if (reading.parseError) {
    writeError(err, name, reading.parseError);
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
