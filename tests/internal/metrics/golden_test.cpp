// Every collector over each real kernel's statistics files, compared with the
// whole answer that the kernel's files must give: what a scrape of a host with
// one container of that kernel shows. Set CORVID_UPDATE_GOLDEN=1 to write the
// golden files anew after a deliberate change, and read their diff.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/exporter/registry.h"
#include "pkg/prom/registry.h"
#include "pkg/prom/text_format.h"
#include "tests/internal/lxc/test_util.h"

namespace corvid::metrics {
namespace {

namespace fs = std::filesystem;
using lxc::testing_util::kFixtures;
using lxc::testing_util::readFile;
using lxc::testing_util::TempDir;
using lxc::testing_util::writeFile;

const fs::path kGolden = fs::path(CORVID_SOURCE_DIR) / "tests/fixtures/golden";

// The text answer of every registered collector, the optional groups on,
// for a host whose one running container is the fixture `kernel`.
std::string scrape(const std::string& kernel) {
  TempDir tmp;
  const fs::path listing = tmp.path() / "lxc-ls";
  writeFile(listing, "#!/bin/sh\necho " + kernel + "\n");
  fs::permissions(listing, fs::perms::owner_all);
  const auto& registry = exporter::DefaultRegistry();
  registry->SetReader([&] { return lxc::Lxc(kFixtures, listing.string()); });
  exporter::CollectorsConfig groups;
  groups.Limits = groups.Events = groups.Pressure = true;
  exporter::EnableCollectors(groups);
  prom::Registry prometheus;
  EXPECT_FALSE(prometheus.Register(registry));
  prom::Families families;
  EXPECT_FALSE(prometheus.Gather(families));
  registry->SetReader(lxc::NewLxc);
  exporter::EnableCollectors({});
  std::string text;
  prom::EncodeText(families, text);
  return text;
}

TEST(Golden, EachKernelsFilesGiveTheirWholeAnswer) {
  const bool update = std::getenv("CORVID_UPDATE_GOLDEN") != nullptr;
  for (const char* kernel : {"linux-5.10", "linux-6.1", "linux-6.8", "linux-6.18"}) {
    SCOPED_TRACE(kernel);
    const std::string got = scrape(kernel);
    const fs::path golden = kGolden / (std::string(kernel) + ".prom");
    if (update) writeFile(golden, got);
    ASSERT_TRUE(fs::exists(golden)) << golden;
    EXPECT_EQ(got, readFile(golden.string()));
  }
}

}  // namespace
}  // namespace corvid::metrics
