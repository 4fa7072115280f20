/*
 * Checks the option parser from the outside: a test declares options on an Application, parses an
 * argument list and compares the bound values, the status and the text on two streams. Program
 * holds references to the option values, and run supplies temporary files as the streams and hands
 * everything back as one Outcome. An empty status goes with a parse that lets the program
 * continue, 0 with help or completion output, and 1 with an error line. Help layouts depend on
 * COLUMNS, so tests that compare them fix it through ScopedColumns. TempDir holds the argument
 * files and shell scripts that some tests need on disk.
 */
#include "pkg/flags/flags.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace corvid::flags {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The program's option set, declared the way its source files declare it.
struct Program {
  // Has to stay the first member: members are initialized in declaration order, and the references
  // below are bound to what calls on app return.
  Application app;
  std::string& scrapeUri;
  bool& insecure;
  std::string& config;
  nanoseconds& interval;
  std::int64_t& size;
  bool& useRateLimit;
  bool& promReg;

  // The comma expression gives the help option its short form and discards that result, so
  // scrapeUri binds to the value from String(). The order of the declarations matters as well:
  // kHelp80 and the completion list expect the options in this order.
  Program()
      : scrapeUri(
            (app.HelpFlag().Short('h'), app.Flag("scrape_uri", "Scrape URI").Short('s').String())),
        insecure(app.Flag("insecure", "Ignore server certificate if using https, Default: false.")
                     .Bool()),
        config(app.Flag("config", "Configuration file")
                   .Short('c')
                   .Default("/etc/vela-exporter/corvid.yaml")
                   .String()),
        interval(app.Flag("rate_limit_interval", "rate limit interval").Default("1s").Duration()),
        size(app.Flag("rate_limit_size", "rate limit size").Default("100").Int()),
        useRateLimit(app.Flag("use_ratelimit", "use rate limit").Bool()),
        promReg(app.Flag("enable-default-prom-reg", "enable default prom reg").Bool()) {}
};

struct Outcome {
  // Empty when parsing succeeded and the program should go on, otherwise the exit status. That
  // keeps "continue" apart from "exit with 0", which help produces.
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Returns all that was written to f and closes it, so the stream must not be used afterwards. The
// rewind is needed because writing left the position at the end, and C requires a repositioning or
// flush between writing and reading the same stream.
std::string slurp(std::FILE* f) {
  std::rewind(f);
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  // Closing a stream from tmpfile also deletes its file, so nothing is left on disk.
  std::fclose(f);
  return text;
}

// Parses args with a separate stream for each kind of output, so a test can tell which one
// received the text. The application is taken by reference: its bound values can be read after the
// call, and it can be parsed again. The default program path is why expected messages begin with
// "corvid".
Outcome run(Application& app, const std::vector<std::string>& args,
            std::string_view program = "/usr/bin/corvid") {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Outcome outcome;
  outcome.status = app.Parse(program, args, out, err);
  outcome.out = slurp(out);
  outcome.err = slurp(err);
  return outcome;
}

// Sets COLUMNS for one test and restores it afterwards.
class ScopedColumns {
 public:
  // A null value unsets COLUMNS for the scope, which differs from setting it to an empty string.
  explicit ScopedColumns(const char* value) {
    // The old text is copied before the variable changes, because setenv and unsetenv may
    // invalidate the pointer from getenv.
    if (const char* old = std::getenv("COLUMNS")) old_ = old;
    if (value != nullptr) {
      setenv("COLUMNS", value, 1);
    } else {
      unsetenv("COLUMNS");
    }
  }
  ~ScopedColumns() {
    if (old_) {
      setenv("COLUMNS", old_->c_str(), 1);
    } else {
      unsetenv("COLUMNS");
    }
  }

 private:
  // Empty when COLUMNS was not set at all, so the destructor can tell that state from an empty
  // value and restores either one.
  std::optional<std::string> old_;
};

// A directory of its own for one test, removed with its contents when the object goes out of
// scope. It must therefore outlive each parse or shell command that uses its files.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/corvid-flags-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  // A recursive removal also takes files the test did not write itself, such as the seen and reply
  // files made by shell scripts.
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string file = path_ + "/" + name;
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before its path is returned to a reader.
    std::ofstream(file) << text;
    return file;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The help text at 80 columns. Its text column starts at 33: the longest cell that fits,
// --enable-default-prom-reg, ends at 31 and two blanks follow. That leaves 47 columns for text, so
// the first help line stops at 37 characters, as " --help-long" would make it 49. The --config
// cell is 47 wide, so its text starts on the next line, and the two blanks after the cell remain.
const char kHelp80[] =
    "usage: corvid [<flags>]\n"
    "\n"
    "Flags:\n"
    "  -h, --help                     Show context-sensitive help (also try\n"
    "                                 --help-long and --help-man).\n"
    "  -s, --scrape_uri=SCRAPE_URI    Scrape URI\n"
    "      --insecure                 Ignore server certificate if using https,\n"
    "                                 Default: false.\n"
    "  -c, --config=\"/etc/vela-exporter/corvid.yaml\"  \n"
    "                                 Configuration file\n"
    "      --rate_limit_interval=1s   rate limit interval\n"
    "      --rate_limit_size=100      rate limit size\n"
    "      --use_ratelimit            use rate limit\n"
    "      --enable-default-prom-reg  enable default prom reg\n"
    "\n";

// Covers the ways to attach a value: as the next argument, after "=", or directly behind a short
// letter. Only the first "=" separates, so --config=a=b yields "a=b", and --config= replaces the
// default with an empty string.
TEST(Parse, SyntaxForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    std::string scrapeUri;
    bool insecure;
  } cases[] = {
      {{}, "/etc/vela-exporter/corvid.yaml", "", false},
      {{"--config", "a.yaml"}, "a.yaml", "", false},
      {{"--config=a.yaml"}, "a.yaml", "", false},
      {{"--config=a=b"}, "a=b", "", false},
      {{"--config="}, "", "", false},
      {{"-c", "a.yaml"}, "a.yaml", "", false},
      {{"-ca.yaml"}, "a.yaml", "", false},
      {{"--config", "x", "--scrape_uri", "http://h", "--insecure"}, "x", "http://h", true},
      {{"-s", "http://h", "--no-insecure"}, "/etc/vela-exporter/corvid.yaml", "http://h", false},
      {{"--insecure", "--"}, "/etc/vela-exporter/corvid.yaml", "", true},
      {{"-shttp://h"}, "/etc/vela-exporter/corvid.yaml", "http://h", false},
      {{"-c", "--", "x"}, "x", "", false},  // "--" only ends options; the value is still read
  };
  for (auto& c : cases) {
    // A new Program for each case keeps values from the case before out of the comparison.
    Program p;
    const Outcome o = run(p.app, c.args);
    // The failed expectations do not stop the loop, so each message carries the arguments that
    // identify its case.
    const std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(o.status, std::nullopt) << shown << "\n" << o.err;
    EXPECT_EQ(o.err, "") << shown;
    EXPECT_EQ(o.out, "") << shown;
    EXPECT_EQ(p.config, c.config) << shown;
    EXPECT_EQ(p.scrapeUri, c.scrapeUri) << shown;
    EXPECT_EQ(p.insecure, c.insecure) << shown;
  }
}

// The bound values are readable before parsing but hold only empty or zero values then. Code that
// reads an option before Parse does not see its default.
TEST(Parse, DefaultsAreAppliedAtParseTime) {
  Program p;
  EXPECT_EQ(p.config, "");
  EXPECT_EQ(p.interval, nanoseconds(0));
  EXPECT_EQ(p.size, 0);
  ASSERT_EQ(run(p.app, {}).status, std::nullopt);
  EXPECT_EQ(p.config, "/etc/vela-exporter/corvid.yaml");
  EXPECT_EQ(p.interval, seconds(1));
  EXPECT_EQ(p.size, 100);
  EXPECT_FALSE(p.insecure);
  EXPECT_FALSE(p.useRateLimit);
  EXPECT_FALSE(p.promReg);
}

// Integer options accept decimal notation with fraction and exponent, and the fraction is dropped
// after the exponent is applied: .5e1 is 5, and -2.7 gives -2 and not -3. The last case, 9.2e18,
// lies just under the signed 64-bit limit of about 9.22e18.
TEST(Parse, IntegersAreCutTowardZero) {
  struct Case {
    std::string arg;
    std::int64_t want;
  } cases[] = {
      {"--rate_limit_size=2.7", 2},
      {"--rate_limit_size=1e2", 100},
      {"--rate_limit_size=-2.7", -2},
      {"--rate_limit_size=+7", 7},
      {"--rate_limit_size=0.9", 0},
      {"--rate_limit_size=.5e1", 5},
      {"--rate_limit_size=9.2e18", 9200000000000000000},
  };
  for (const auto& c : cases) {
    Program p;
    const Outcome o = run(p.app, {c.arg});
    EXPECT_EQ(o.status, std::nullopt) << c.arg << ": " << o.err;
    EXPECT_EQ(p.size, c.want) << c.arg;
  }
}

// Units can be combined, so 1h30m equals 90m, and fractions are kept to the nanosecond. A plain 0
// needs no unit, unlike the 5 in ErrorLines. The negative value uses the "=" form because a
// separate argument starting with a dash is not taken as a value.
TEST(Parse, Durations) {
  struct Case {
    std::vector<std::string> args;
    nanoseconds want;
  } cases[] = {
      {{"--rate_limit_interval=90m"}, minutes(90)},
      {{"--rate_limit_interval", "1h30m"}, minutes(90)},
      {{"--rate_limit_interval=168h"}, hours(168)},
      {{"--rate_limit_interval=1.5s"}, nanoseconds(1500000000)},
      {{"--rate_limit_interval=-2s"}, seconds(-2)},
      {{"--rate_limit_interval=0"}, nanoseconds(0)},
  };
  for (const auto& c : cases) {
    Program p;
    const Outcome o = run(p.app, c.args);
    EXPECT_EQ(o.status, std::nullopt) << o.err;
    EXPECT_EQ(p.interval, c.want);
  }
}

// A switch is set by its name and cleared by the same name behind --no-. Clearing one that is
// already off is accepted.
TEST(Parse, SwitchesTurnOnAndOff) {
  Program p;
  ASSERT_EQ(run(p.app, {"--use_ratelimit", "--enable-default-prom-reg"}).status, std::nullopt);
  EXPECT_TRUE(p.useRateLimit);
  EXPECT_TRUE(p.promReg);

  // A second Program starts with untouched values, so the false results below do not depend on the
  // parse above.
  Program q;
  ASSERT_EQ(
      run(q.app, {"--no-use_ratelimit", "--no-enable-default-prom-reg", "--no-insecure"}).status,
      std::nullopt);
  EXPECT_FALSE(q.useRateLimit);
  EXPECT_FALSE(q.promReg);
  EXPECT_FALSE(q.insecure);

  // A switch given a default of on is turned off only by --no-.
  Application app;
  bool& on = app.Flag("on", "").Default("true").Bool();
  ASSERT_EQ(run(app, {}).status, std::nullopt);
  EXPECT_TRUE(on);
  // Parses the same application again: the explicit --no-on has to win over both the default and
  // the true left by the first parse.
  ASSERT_EQ(run(app, {"--no-on"}).status, std::nullopt);
  EXPECT_FALSE(on);
}

// One expected message for each kind of bad input. The --no- form exists only for switches, so
// --no-config is unknown. A switch takes no value, so the "false" in --insecure=false is left over
// as a positional. In -hx the h is accepted and the lookup fails at x. A separate argument that
// begins with a dash is not taken as a value, which is why "--rate_limit_size -5" lacks one.
TEST(Parse, ErrorLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "unknown long flag '--bogus'"},
      {{"--bogus=1"}, "unknown long flag '--bogus'"},
      {{"--no-config"}, "unknown long flag '--no-config'"},
      {{"--no-bogus"}, "unknown long flag '--no-bogus'"},
      {{"-x"}, "unknown short flag '-x'"},
      {{"-"}, "unknown short flag '-'"},
      {{"-hx"}, "unknown short flag '-x'"},
      {{"--config"}, "expected argument for flag '--config'"},
      {{"-c"}, "expected argument for flag '-c'"},
      {{"--config", "--insecure"}, "expected argument for flag '--config'"},
      {{"-c", "-"}, "expected argument for flag '-c'"},
      {{"--rate_limit_size", "-5"}, "expected argument for flag '--rate_limit_size'"},
      {{"positional"}, "unexpected positional"},
      {{"--insecure", "x", "y"}, "unexpected x"},
      {{"--", "--config"}, "unexpected --config"},
      {{"--insecure=false"}, "unexpected false"},
      {{"-c", "a", "-c", "b"}, "flag 'config' cannot be repeated"},
      {{"--insecure", "--no-insecure"}, "flag 'insecure' cannot be repeated"},
      {{"--rate_limit_interval=x"}, "time: invalid duration \"x\""},
      {{"--rate_limit_interval=5"}, "time: missing unit in duration \"5\""},
      {{"--rate_limit_size=abc"}, "invalid number \"abc\""},
      {{"--rate_limit_size=1e30"}, "number out of range \"1e30\""},
      {{"--rate_limit_size=nan"}, "number out of range \"nan\""},
      {{"@"}, "expected @ file to expand arguments from"},
  };
  for (const auto& c : cases) {
    // Options may not repeat within one parse, and --insecure with --no-insecure counts as a
    // repeat, so the cases do not share a Program.
    Program p;
    const Outcome o = run(p.app, c.args);
    const std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(o.status, std::optional<int>(1)) << shown;
    // The table holds only the middle of the line; the program name in front and the hint to
    // --help behind are the same for each case.
    EXPECT_EQ(o.err, "corvid: error: " + c.message + ", try --help\n") << shown;
    EXPECT_EQ(o.out, "") << shown;
  }
}

// The name in messages is the last path element. A trailing slash is ignored, so "dir/x/" gives
// "x"; an empty path gives "." and the root stays "/".
TEST(Parse, ProgramNameIsTheBaseNameAsInvoked) {
  struct Case {
    const char* program;
    const char* name;
  } cases[] = {{"/usr/bin/corvid", "corvid"},
               {"./bin/other", "other"},
               {"corvid", "corvid"},
               {"dir/x/", "x"},
               {"", "."},
               {"/", "/"}};
  for (const auto& c : cases) {
    Program p;
    const Outcome o = run(p.app, {"--bogus"}, c.program);
    EXPECT_EQ(o.err, std::string(c.name) + ": error: unknown long flag '--bogus', try --help\n");
    ScopedColumns columns("80");
    // The same Program is parsed a second time after a failed parse, and help still has to come
    // out under the name passed to this call.
    const Outcome help = run(p.app, {"-h"}, c.program);
    // Compares the first line only, without its line feed, as the rest of the help does not
    // contain the program name.
    EXPECT_EQ(help.err.substr(0, help.err.find('\n')),
              std::string("usage: ") + c.name + " [<flags>]");
  }
}

TEST(Parse, HelpPrecedence) {
  ScopedColumns columns("80");
  // Syntax errors beat help; repeated options and bad values lose to it.
  struct Case {
    std::vector<std::string> args;
    // When true, the case expects kHelp80 and message is not looked at.
    bool help;
    std::string message;
  } cases[] = {
      {{"--help", "--bogus"}, false, "unknown long flag '--bogus'"},
      {{"--bogus", "--help"}, false, "unknown long flag '--bogus'"},
      {{"-h", "-x"}, false, "unknown short flag '-x'"},
      {{"--help", "--config"}, false, "expected argument for flag '--config'"},
      {{"--help", "extra"}, false, "unexpected extra"},
      {{"--help", "@/nonexistent/args"},
       false,
       "failed to open arguments file \"/nonexistent/args\": open /nonexistent/args: no such file "
       "or directory"},
      {{"--help", "-c", "a", "-c", "b"}, true, ""},
      {{"-c", "a", "-c", "b", "--help"}, true, ""},
      {{"--rate_limit_interval=x", "-h"}, true, ""},
      {{"--rate_limit_size=abc", "--help"}, true, ""},
      {{"--help"}, true, ""},
      {{"-h"}, true, ""},
  };
  for (const auto& c : cases) {
    Program p;
    const Outcome o = run(p.app, c.args);
    const std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(o.out, "") << shown;
    // Either way exactly one text goes to the error stream: the whole help with status 0, or a
    // single error line with status 1.
    if (c.help) {
      EXPECT_EQ(o.status, std::optional<int>(0)) << shown;
      EXPECT_EQ(o.err, kHelp80) << shown;
    } else {
      EXPECT_EQ(o.status, std::optional<int>(1)) << shown;
      EXPECT_EQ(o.err, "corvid: error: " + c.message + ", try --help\n") << shown;
    }
  }
}

// Requested help goes to the error stream although the status is 0; --help-long, tested further
// down, uses standard output.
TEST(Help, At80Columns) {
  ScopedColumns columns("80");
  Program p;
  const Outcome o = run(p.app, {"--help"});
  EXPECT_EQ(o.status, std::optional<int>(0));
  EXPECT_EQ(o.err, kHelp80);
  EXPECT_EQ(o.out, "");
}

// The option column keeps its width of 33, so 48 columns leave 15 for text. "rate limit size" is
// exactly 15 characters and stays on one line, while "rate limit interval" wraps. The 17
// characters of "context-sensitive" do not fit, so the word stands alone and runs over the edge
// unbroken.
TEST(Help, WrapsToNarrowColumns) {
  ScopedColumns columns("48");
  Program p;
  const Outcome o = run(p.app, {"-h"});
  EXPECT_EQ(o.err,
            "usage: corvid [<flags>]\n"
            "\n"
            "Flags:\n"
            "  -h, --help                     Show\n"
            "                                 context-sensitive\n"
            "                                 help (also try\n"
            "                                 --help-long and\n"
            "                                 --help-man).\n"
            "  -s, --scrape_uri=SCRAPE_URI    Scrape URI\n"
            "      --insecure                 Ignore server\n"
            "                                 certificate if\n"
            "                                 using https,\n"
            "                                 Default: false.\n"
            "  -c, --config=\"/etc/vela-exporter/corvid.yaml\"  \n"
            "                                 Configuration\n"
            "                                 file\n"
            "      --rate_limit_interval=1s   rate limit\n"
            "                                 interval\n"
            "      --rate_limit_size=100      rate limit size\n"
            "      --use_ratelimit            use rate limit\n"
            "      --enable-default-prom-reg  enable default\n"
            "                                 prom reg\n"
            "\n");
}

TEST(Help, At40ColumnsEveryWordStandsAlone) {
  ScopedColumns columns("40");
  Program p;
  const Outcome o = run(p.app, {"-h"});
  // 40 columns leave 7 for help texts: each word on its own line.
  EXPECT_NE(o.err.find("  -h, --help                     Show\n"
                       "                                 context-sensitive\n"
                       "                                 help\n"
                       "                                 (also\n"),
            std::string::npos)
      << o.err;
  // "rate limit" needs 10 columns and only 7 are left, so even these short words are separated.
  EXPECT_NE(o.err.find("      --rate_limit_size=100      rate\n"
                       "                                 limit\n"
                       "                                 size\n"),
            std::string::npos)
      << o.err;
}

TEST(Help, WidthFallsBackTo80WhenColumnsIsNotANumber) {
  // The output is a file, not a terminal, so only COLUMNS or 80 can apply.
  const char* values[] = {"abc", "", "80x", "+-5", "-", " 80", nullptr};
  for (const char* value : values) {
    // The null entry at the end of the list makes this unset COLUMNS.
    ScopedColumns columns(value);
    Program p;
    // The null pointer is replaced by a readable word because a null char pointer must not be
    // streamed.
    EXPECT_EQ(run(p.app, {"-h"}).err, kHelp80) << (value ? value : "(unset)");
  }
}

// A leading plus is accepted, so "+48" has to give the same layout as "48".
TEST(Help, ColumnsMayCarryASign) {
  std::string narrow;
  {
    // The inner block ends this setting before the next one begins, so COLUMNS is back to its
    // earlier state in between.
    ScopedColumns columns("48");
    Program p;
    narrow = run(p.app, {"-h"}).err;
  }
  ScopedColumns columns("+48");
  Program p;
  EXPECT_EQ(run(p.app, {"-h"}).err, narrow);
  // Guards the comparison above: if both values had fallen back to 80 columns, the two texts would
  // be equal as well.
  EXPECT_NE(narrow, kHelp80);
}

// Without a default, the cell shows the option name in capitals as a placeholder; an integer
// default appears without quotes. The help option is listed although the test does not declare it,
// but without -h, since no short form was given. The widest cell, --empty=EMPTY, ends at 19, which
// puts the text column at 21.
TEST(Help, CellsWithoutDefaultsOrShortForms) {
  ScopedColumns columns("80");
  Application app;
  app.Flag("name", "text without default").String();
  app.Flag("count", "integer with default").Default("3").Int();
  app.Flag("wait", "duration without default").Duration();
  app.Flag("empty", "").String();
  const Outcome o = run(app, {"--help"}, "tool");
  EXPECT_EQ(o.err,
            "usage: tool [<flags>]\n"
            "\n"
            "Flags:\n"
            "      --help         Show context-sensitive help (also try --help-long and\n"
            "                     --help-man).\n"
            "      --name=NAME    text without default\n"
            "      --count=3      integer with default\n"
            "      --wait=WAIT    duration without default\n"
            "      --empty=EMPTY  \n"
            "\n");
}

// Each line of the file becomes one argument. Lines starting with "#" are skipped, even when an
// option follows directly, and a carriage return before the line feed is removed.
TEST(ArgumentFiles, LinesBecomeArguments) {
  TempDir dir;
  const std::string file = dir.Write(
      "args", "# a comment line\n--config\nfrom file.yaml\r\n#--insecure\n-s\nhttp://h\n");
  Program p;
  // The file's arguments take the place of the "@" argument, and parsing goes on with
  // --use_ratelimit behind it.
  const Outcome o = run(p.app, {"@" + file, "--use_ratelimit"});
  ASSERT_EQ(o.status, std::nullopt) << o.err;
  EXPECT_EQ(p.config, "from file.yaml");  // the whole line, blanks included
  EXPECT_EQ(p.scrapeUri, "http://h");
  EXPECT_FALSE(p.insecure);
  EXPECT_TRUE(p.useRateLimit);
}

// A file may name further files, and a last line without a line feed still counts. An "@" argument
// may also stand where a value is expected: -s then takes the first line of that file.
TEST(ArgumentFiles, NestedFilesAndValues) {
  TempDir dir;
  const std::string inner = dir.Write("inner", "--insecure\n");
  const std::string outer = dir.Write("outer", "@" + inner + "\n--config=x");  // no final line feed
  const std::string value = dir.Write("value", "http://v\n");
  Program p;
  const Outcome o = run(p.app, {"@" + outer, "-s", "@" + value});
  ASSERT_EQ(o.status, std::nullopt) << o.err;
  EXPECT_TRUE(p.insecure);
  EXPECT_EQ(p.config, "x");
  EXPECT_EQ(p.scrapeUri, "http://v");
}

TEST(ArgumentFiles, Errors) {
  TempDir dir;
  // The path is built before the file is written, because the file's content is a reference to
  // itself. Such a loop has to end in an error and not in endless reading.
  const std::string self = dir.Path() + "/self";
  dir.Write("self", "@" + self + "\n");
  // The blank line counts as an empty argument, which is then an unexpected positional. Its
  // message therefore ends right after "unexpected " with nothing to show.
  const std::string empty = dir.Write("emptyline", "--insecure\n\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"@" + dir.Path() + "/missing"},
       "failed to open arguments file \"" + dir.Path() + "/missing\": open " + dir.Path() +
           "/missing: no such file or directory"},
      {{"@" + dir.Path()},
       "failed to read arguments from \"" + dir.Path() + "\": read " + dir.Path() +
           ": is a directory"},
      {{"@" + self},
       "failed to read arguments from \"" + self + "\": too many nested argument files"},
      {{"@" + empty}, "unexpected "},
      {{"--", "@" + dir.Path() + "/missing"}, "unexpected @" + dir.Path() + "/missing"},
      {{"--config", "@" + dir.Path() + "/missing"}, "expected argument for flag '--config'"},
  };
  // The last two cases depend on position: behind "--" an "@" argument is plain text and no file
  // is opened, and where a value is expected, an unreadable file is reported as a missing value.
  for (const auto& c : cases) {
    Program p;
    const Outcome o = run(p.app, c.args);
    EXPECT_EQ(o.status, std::optional<int>(1)) << c.args[0];
    EXPECT_EQ(o.err, "corvid: error: " + c.message + ", try --help\n");
  }
}

TEST(Hidden, LongHelpGoesToStandardOutput) {
  ScopedColumns columns("80");
  Program p;
  const Outcome o = run(p.app, {"--help-long"});
  EXPECT_EQ(o.status, std::optional<int>(0));
  EXPECT_EQ(o.out, kHelp80);
  EXPECT_EQ(o.err, "");
}

TEST(Hidden, ManPage) {
  Program p;
  const Outcome o = run(p.app, {"--help-man"});
  EXPECT_EQ(o.status, std::optional<int>(0));
  EXPECT_EQ(o.err, "");
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(o.out.rfind(".TH corvid 1\n", 0), 0u) << o.out;
  // Hyphens are escaped with a backslash for the man page format, also inside the default path;
  // the C++ literal doubles each of those backslashes.
  EXPECT_NE(
      o.out.find(".TP\n\\fB\\-c, "
                 "\\-\\-config=\"/etc/vela\\-exporter/corvid.yaml\"\\fR\nConfiguration file\n"),
      std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("\\fB\\-\\-insecure\\fR\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("help\\-man\\fR"), std::string::npos) << "hidden options stay out";
}

// A generator option acts as soon as it is met, so the bad option behind it is not reported. This
// differs from --help, which loses to a syntax error anywhere on the line.
TEST(Hidden, GeneratorsWinOverLaterErrors) {
  Program p;
  const Outcome o = run(p.app, {"--help-man", "--bogus"});
  EXPECT_EQ(o.status, std::optional<int>(0));
  EXPECT_EQ(o.err, "");
  EXPECT_NE(o.out.find(".SH OPTIONS"), std::string::npos);
}

// The last word is the one being completed and the words before it are context. A plain "--"
// offers the options in declaration order without their --no- forms, which appear only once the
// typed text begins that way. Nothing is offered where a value belongs or after a "--" that ended
// the options.
TEST(Hidden, CompletionCandidates) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{"--co"}, "--config\n"},
      {{"--"},
       "--help\n--scrape_uri\n--insecure\n--config\n--rate_limit_interval\n--rate_limit_size\n"
       "--use_ratelimit\n--enable-default-prom-reg\n"},
      {{"--rate"}, "--rate_limit_interval\n--rate_limit_size\n"},
      {{"--no-i"}, "--no-insecure\n"},
      {{"--insecure", "--i"}, ""},  // each option only once
      {{"-c", ""}, ""},             // the value of -c
      {{"--config", "x"}, ""},      // the value of --config
      {{"--config", "x", "--sc"}, "--scrape_uri\n"},
      {{"word"}, ""},  // no positional arguments
      {{"--", "--c"}, ""},
  };
  for (const auto& c : cases) {
    Program p;
    // The request must come first: the words after it are data to complete and may be incomplete
    // options.
    std::vector<std::string> args = {"--completion-bash"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const Outcome o = run(p.app, args);
    EXPECT_EQ(o.status, std::optional<int>(0)) << ::testing::PrintToString(c.words);
    EXPECT_EQ(o.out, c.want) << ::testing::PrintToString(c.words);
    EXPECT_EQ(o.err, "");
  }
}

// The shell's -n option reads the script and checks its syntax without running it. A shell that is
// not installed also yields false, so callers need to know that it exists.
bool shellAccepts(const std::string& shell, const std::string& script) {
  TempDir dir;
  const std::string file = dir.Write("script", script);
  return std::system((shell + " -n '" + file + "' 2>/dev/null").c_str()) == 0;
}

TEST(Hidden, CompletionScripts) {
  Program p;
  const Outcome bash = run(p.app, {"--completion-script-bash"});
  EXPECT_EQ(bash.status, std::optional<int>(0));
  EXPECT_NE(bash.out.find("--completion-bash"), std::string::npos);
  EXPECT_NE(bash.out.find("complete -F _corvid_complete -o default 'corvid'"), std::string::npos);
  EXPECT_TRUE(shellAccepts("bash", bash.out)) << bash.out;

  Program q;
  const Outcome zsh = run(q.app, {"--completion-script-zsh"});
  EXPECT_EQ(zsh.status, std::optional<int>(0));
  // zsh's completion system looks for the #compdef tag on the first line, hence the test at
  // position 0.
  EXPECT_EQ(zsh.out.rfind("#compdef corvid\n", 0), 0u);
  EXPECT_NE(zsh.out.find("--completion-bash"), std::string::npos);
  // The syntax check is skipped on machines without zsh; the text checks above run regardless.
  if (std::system("command -v zsh >/dev/null 2>&1") == 0) {
    EXPECT_TRUE(shellAccepts("zsh", zsh.out)) << zsh.out;
  }
}

TEST(Hidden, BashScriptCompletesThroughTheProgram) {
  // Runs the generated function in bash against a stand-in program that
  // answers --completion-bash the way corvid does.
  if (std::system("command -v bash >/dev/null 2>&1") != 0) GTEST_SKIP() << "no bash";
  TempDir dir;
  Program p;
  const std::string script =
      dir.Write("complete.bash", run(p.app, {"--completion-script-bash"}).out);
  // Drops the --completion-bash argument, records the remaining words in a file named seen next to
  // itself, and prints two candidates whatever it was asked.
  const std::string fake = dir.Write("corvid",
                                     "#!/bin/sh\n[ \"$1\" = --completion-bash ] && shift\n"
                                     "echo \"$@\" > \"$(dirname \"$0\")/seen\"\n"
                                     "printf -- '--config\\n--insecure\\n'\n");
  // The completion function runs this file as a command, so it needs the execute permission.
  chmod(fake.c_str(), 0755);
  // Sets the variables bash would set when Tab is pressed: the words typed so far and the index of
  // the current one. The function is then called directly and its COMPREPLY entries are written
  // one per line.
  const std::string test = dir.Write("test.bash", "source '" + script + "'\nCOMP_WORDS=('" + fake +
                                                      "' --in)\nCOMP_CWORD=1\n_corvid_complete\n" +
                                                      "printf '%s\\n' \"${COMPREPLY[@]}\" > '" +
                                                      dir.Path() + "/reply'\n");
  ASSERT_EQ(std::system(("bash '" + test + "'").c_str()), 0);
  std::ifstream reply(dir.Path() + "/reply");
  std::string line;
  std::getline(reply, line);
  // The program offered --config first, so finding --insecure on the first line shows that
  // candidates were filtered by the typed "--in".
  EXPECT_EQ(line, "--insecure");
  std::ifstream seen(dir.Path() + "/seen");
  std::getline(seen, line);
  // The program received only the words behind the command name, not its own path.
  EXPECT_EQ(line, "--in");
}

TEST(CommandLine, IsOneProcessWideSet) {
  // Compares addresses, not contents: both calls must return the same object, or options declared
  // in different source files would not end up in one set.
  EXPECT_EQ(&CommandLine(), &CommandLine());
  char arg0[] = "/bin/corvid";
  char arg1[] = "-h";
  char* argv[] = {arg0, arg1, nullptr};
  SetArgs(2, argv);
  // The program path stays in front as the first element, and the null pointer that ends argv is
  // not counted.
  EXPECT_EQ(Args(), (std::vector<std::string>{"/bin/corvid", "-h"}));
}

}  // namespace
}  // namespace corvid::flags
