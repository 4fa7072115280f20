/*
 * Runs command lines and YAML texts through the config code and compares the options, settings,
 * messages and errors that come out. The fixture tests first parse arguments into the shared
 * flags::CommandLine(), then let CheckScrapeURI judge the result, and read back both the option
 * and the captured log. The DecodeSettings tests need neither logger nor flags: they decode into a
 * local Settings and look at its fields and the returned error, which is true on failure.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "pkg/flags/flags.h"
#include "pkg/logger/logger.h"
#include "tests/pkg/logger/capture_writer.h"

namespace corvid::config {
namespace {

using logger::CaptureWriter;

class CheckScrapeURITest : public ::testing::Test {
 protected:
  // Logging at debug level means that a test expecting lines_ to be empty rules out debug lines as
  // well as warnings. The writer gets a pointer to lines_.
  void SetUp() override { logger::Init(std::make_unique<CaptureWriter>(&lines_), "debug"); }
  // Runs before the fixture's members are destroyed, so the logger is reset while lines_ still
  // exists.
  void TearDown() override { logger::ResetForTest(); }

  // Temporary files take what the parser prints, which keeps it out of the test output. Must come
  // before CheckScrapeURI, which works on the parsed options.
  void ParseArgs(const std::vector<std::string>& args) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_EQ(flags::CommandLine().Parse("corvid", args, out, err), std::nullopt);
    std::fclose(out);
    std::fclose(err);
  }

  // The messages logged, each with its level: "WARNING Invalid scrape uri: ...".
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const std::string& line : lines_) {
      // For a line that starts "[WARNING]", find gives 8, so 7 characters from position 1 are
      // taken: "WARNING".
      const std::string level = line.substr(1, line.find(']') - 1);
      const std::size_t text = line.find("]: ");
      std::string message = line.substr(text + 3);
      while (!message.empty() && message.front() == ' ') message.erase(0, 1);
      // Only the line end goes; other trailing blanks stay, which is why an expected message can
      // end in "uri: ".
      if (!message.empty() && message.back() == '\n') message.pop_back();
      messages.push_back(level + " " + message);
    }
    return messages;
  }

  std::vector<std::string> lines_;
};

TEST_F(CheckScrapeURITest, InvalidSchemeIsReplacedByTheDefault) {
  ParseArgs({"-s", "ftp://x"});
  // Parsing accepts the bad scheme as given; it is the check below that replaces it.
  ASSERT_EQ(ScrapeUriOption(), "ftp://x");
  CheckScrapeURI();
  EXPECT_EQ(ScrapeUriOption(), "");
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"WARNING Invalid scrape uri: unsupported scheme: ftp",
                                      "WARNING Use default scrape uri: "}));
}

TEST_F(CheckScrapeURITest, UnparsableURI) {
  ParseArgs({"--scrape_uri=garbage"});
  CheckScrapeURI();
  EXPECT_EQ(ScrapeUriOption(), "");
  EXPECT_EQ(Messages(), (std::vector<std::string>{"WARNING Invalid scrape uri: invalid URI format: "
                                                  "parse \"garbage\": invalid URI for request",
                                                  "WARNING Use default scrape uri: "}));
}

// The scheme is matched without regard to case, and the URI keeps the spelling it was given.
TEST_F(CheckScrapeURITest, ValidURIIsKeptSilently) {
  ParseArgs({"-s", "HTTPS://host:9000/path"});
  CheckScrapeURI();
  EXPECT_EQ(ScrapeUriOption(), "HTTPS://host:9000/path");
  EXPECT_TRUE(lines_.empty());
}

// An absent URI must not be reported as an unparsable one.
TEST_F(CheckScrapeURITest, NothingGivenNothingLogged) {
  ParseArgs({});
  CheckScrapeURI();
  EXPECT_EQ(ScrapeUriOption(), "");
  EXPECT_FALSE(InsecureOption());
  EXPECT_TRUE(lines_.empty());
}

TEST_F(CheckScrapeURITest, InsecureIsWarnedAbout) {
  ParseArgs({"--insecure"});
  EXPECT_TRUE(InsecureOption());
  CheckScrapeURI();
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{
                "WARNING Insecure mode enabled, this is not recommended for production use."}));
}

TEST(DecodeSettings, Keys) {
  Settings s;
  // The unknown key port is passed over, whatever its value, without an error.
  ASSERT_FALSE(DecodeSettings("scrape_uri: http://x\ninsecure: true\nport: abc\n", s));
  EXPECT_EQ(s.ScrapeUri, "http://x");
  EXPECT_TRUE(s.Insecure);
}

TEST(DecodeSettings, BooleanSpellings) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{"true", true},   {"True", true}, {"yes", true},  {"on", true}, {"Y", true},
               {"false", false}, {"no", false},  {"OFF", false}, {"n", false}, {"~", false}};
  for (const auto& c : cases) {
    Settings s;
    // Starting from the opposite value makes a spelling that is silently ignored fail the test.
    // This also shows that the null "~" resets true to false.
    s.Insecure = !c.want;
    const utils::Error err = DecodeSettings(std::string("insecure: ") + c.value + "\n", s);
    EXPECT_FALSE(err) << c.value << ": " << err.Message();
    EXPECT_EQ(s.Insecure, c.want) << c.value;
  }
}

TEST(DecodeSettings, TypeErrors) {
  Settings s;
  s.ScrapeUri = "keep";
  utils::Error err = DecodeSettings("insecure: 1\nscrape_uri: 123\n", s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `1` into bool");
  EXPECT_EQ(s.ScrapeUri, "123");
  EXPECT_FALSE(s.Insecure);

  // Quotes make the value a string, so the same word that is valid bare is refused here.
  err = DecodeSettings("insecure: \"true\"\n", s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `true` into bool");

  err = DecodeSettings("scrape_uri: {a: b}\n", s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into string");
}

TEST(DecodeSettings, EmptyTextAppliesNothing) {
  Settings s{"http://x", true};
  ASSERT_FALSE(DecodeSettings("", s));
  ASSERT_FALSE(DecodeSettings("# nothing\n", s));
  EXPECT_EQ(s.ScrapeUri, "http://x");
  EXPECT_TRUE(s.Insecure);
  // A key without a value is a null and clears its field, unlike a key that is absent.
  ASSERT_FALSE(DecodeSettings("scrape_uri:\ninsecure:\n", s));
  EXPECT_EQ(s.ScrapeUri, "");
  EXPECT_FALSE(s.Insecure);
}

}  // namespace
}  // namespace corvid::config
