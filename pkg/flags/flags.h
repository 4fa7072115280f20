#pragma once

// Command-line options: declared by static initialisation of the source files
// that use them, parsed once at start. Written by hand because its help text,
// error lines and syntax are fixed to the letter.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::flags {

class Application;

// One option, as declared. Methods return the clause for chaining; the value
// accessors fix the kind and return a reference to storage that lives as long
// as the Application and receives the value (or the default) at Parse.
class FlagClause {
 public:
  FlagClause& Short(char letter);
  FlagClause& Default(std::string value);
  FlagClause& Hidden();

  std::string& String();
  bool& Bool();
  std::chrono::nanoseconds& Duration();
  // Read as a decimal floating-point number and cut toward zero.
  std::int64_t& Int();

 private:
  friend class Application;
  struct State;
  explicit FlagClause(State* state) : state_(state) {}
  State* state_;
};

class Application {
 public:
  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Declares an option; its position in the help text is the declaration order.
  FlagClause& Flag(std::string name, std::string help);
  // The built-in help switch (--help), so a one-letter form can be given.
  FlagClause& HelpFlag();

  // Parses `args` (without the program path). `program` is the program path as
  // invoked; its base name starts usage and error lines. Returns nothing when
  // start-up should go on, or the exit status after help or an error line has
  // been written to `out` (hidden generators) or `err` (help, errors).
  std::optional<int> Parse(std::string_view program, const std::vector<std::string>& args,
                           std::FILE* out = stdout, std::FILE* err = stderr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide option set that the program's source files declare into.
Application& CommandLine();

// The process's arguments, kept by main for the process-wide parse.
void SetArgs(int argc, char** argv);
const std::vector<std::string>& Args();  // argv[0] first

}  // namespace corvid::flags
