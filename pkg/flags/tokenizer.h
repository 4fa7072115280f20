#pragma once

// The command line cut into tokens: long and short option names, plain
// arguments, and the errors of "@file" arguments. Not part of the module's
// interface.

#include <deque>
#include <string>
#include <vector>

#include "pkg/flags/model.h"

namespace corvid::flags::detail {

enum class TokenType { Long, Short, Arg, Error, End };

struct Token {
  TokenType type = TokenType::End;
  std::string value;

  // The token as the user wrote it, for messages.
  std::string Text() const;
};

// Splits the arguments into tokens one at a time, so that "@file" arguments
// are read only when reached and "--" switches to plain arguments.
class Tokenizer {
 public:
  Tokenizer(const Options& app, const std::vector<std::string>& args)
      : app_(app), args_(args.begin(), args.end()) {}

  Token Next();
  const Token& Peek();
  void Push(Token token) { pushed_.push_back(std::move(token)); }

 private:
  Token shortToken(const std::string& arg);

  const Options& app_;
  std::deque<std::string> args_;
  std::vector<Token> pushed_;
  bool argsOnly_ = false;
  int argumentFiles_ = 0;
};

}  // namespace corvid::flags::detail
