// Configurations that keep the built-in port 9064 and log path. They run one
// at a time (a CTest resource lock), each with a private /var/log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/e2e/harness.h"

namespace corvid::e2e {
namespace {

using ::testing::HasSubstr;

// Goes through /proc/PID/root because the private /var/log is mounted only for the exporter; the
// same path opened directly would be the host's. The process must still be running, as that root
// cannot be followed once it has exited.
std::string DefaultLog(const Exporter& ex) {
  return ReadFile("/proc/" + std::to_string(ex.Pid()) + "/root/var/log/corvid.log");
}

class DefaultPortE2E : public ::testing::Test {
 protected:
  // An HTTP answer here means another process holds the port, so the exporter could not bind it.
  void SetUp() override {
    if (Request(9064, "GET", "/")) GTEST_SKIP() << "port 9064 is in use on this host";
  }
};

TEST_F(DefaultPortE2E, NoFileAndNoOptionsUseTheBuiltInDefaults) {
  // With writeDefaultConfig off and no config given, the harness adds no -c of its own. The port
  // field only tells WaitReady where to look; the process is not told it.
  Exporter ex({.args = {"-c", "/nonexistent/corvid.yaml"},
               .writeDefaultConfig = false,
               .port = 9064,
               .privateVarLog = true});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  EXPECT_EQ(ex.Stdout(), "Listening and serving corvid on [http://127.0.0.1:9064]\n");
  const std::string console = ex.Stderr();
  EXPECT_THAT(console, HasSubstr("level=info msg=\"corvid version: 1.0.0\\n\"\n"));
  EXPECT_THAT(console, HasSubstr("level=error msg=\"Failed to read config file: open "
                                 "/nonexistent/corvid.yaml: no such file or directory\"\n"));
  EXPECT_THAT(console, HasSubstr("level=info msg=\"Use default config\"\n"));
  auto res = Request(9064, "GET", "/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Read before SIGTERM, while the process's root can still be reached.
  const std::string log = DefaultLog(ex);
  EXPECT_THAT(log, HasSubstr("[ERROR]"));
  EXPECT_THAT(log, HasSubstr("/nonexistent/corvid.yaml file not found\n"));
  EXPECT_THAT(log, HasSubstr("[DEBUG]"));
  ex.Signal(SIGTERM);
  EXPECT_EQ(ex.Wait(), 0);
}

TEST_F(DefaultPortE2E, AnEmptyFileLoadsButCannotBeUnpacked) {
  // An empty string still counts as a given config: the harness writes a zero-byte file and passes
  // it with -c.
  Exporter ex({.config = "", .port = 9064, .privateVarLog = true});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  const std::string console = ex.Stderr();
  EXPECT_THAT(console, HasSubstr("msg=\"Loaded config file from: "));
  EXPECT_THAT(console, HasSubstr("msg=\"CommonConfig file loaded\""));
  const std::string log = DefaultLog(ex);
  EXPECT_THAT(log, HasSubstr("Failed to unpack config: EOF\n"));
  EXPECT_THAT(log, HasSubstr("Use default config\n"));
}

TEST_F(DefaultPortE2E, AWronglyTypedPortLeavesTheOtherKeysApplied) {
  Exporter ex({.config = "port: abc\naddress: 0.0.0.0\n", .port = 9064, .privateVarLog = true});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  // The host comes from the file, while the port falls back to 9064 because "abc" is no number.
  EXPECT_EQ(ex.Stdout(), "Listening and serving corvid on [http://0.0.0.0:9064]\n");
  EXPECT_THAT(ex.Stderr(), HasSubstr("level=error msg=\"Failed to parse config file: "));
  EXPECT_THAT(ex.Stderr(), HasSubstr("level=info msg=\"Use default config\""));
}

}  // namespace
}  // namespace corvid::e2e
