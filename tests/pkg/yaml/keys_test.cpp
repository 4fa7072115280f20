// The reading of a mapping by its table of keys, with each way a section
// treats the keys its table lacks.

#include "pkg/yaml/keys.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace corvid::yaml {
namespace {

// Runs ReadKeys, EachEntry and AtLine on small YAML texts and checks which entries get through and
// which are refused, down to the exact messages. Read feeds a text through a fixed table of three
// keys and gathers both outcomes in a Reading, which the case table compares with its two expected
// lists. EachEntry is called directly, as it takes no table and hands over the key's node as well.
// AtLine is checked alone for the line prefix that the refusals carry.
constexpr std::array<std::string_view, 2> kLeftOut = {"cert", "http2"};

// The values the table read ("port=1") and the refusals, in the order the
// reader gave them.
struct Reading {
  std::vector<std::string> read;
  std::vector<std::string> refused;
};

Reading Read(const std::string& text, const Section& section) {
  Reading r;
  const YAML::Node map = YAML::Load(text);
  // The inner lambda copies name, because row has returned by the time ReadKeys calls it; r is
  // held by reference and outlives that call.
  const auto row = [&](std::string_view name) {
    return Key{name, [&r, name](const YAML::Node& v) {
                 r.read.push_back(std::string(name) + "=" + (v.IsScalar() ? v.Scalar() : "?"));
               }};
  };
  // The row with the empty name gives a null or '' key somewhere to land, so a case can tell such
  // a key being read ("=1") from its being skipped.
  ReadKeys(map, section, {row("port"), row("address"), row("")},
           [&r](std::string text) { r.refused.push_back(std::move(text)); });
  return r;
}

TEST(ReadKeys, EachSectionTreatsTheKeysItsTableLacksItsOwnWay) {
  const Section lenient{.name = "exporter", .strict = false};
  // strict stays at its default here and in the two sections below, and the cases rely on that
  // default refusing unknown keys.
  const Section strict{.name = "web"};
  const Section top{.name = ""};
  const Section web{.name = "tls_server_config", .unsupported = kLeftOut, .textKeys = true};
  struct Case {
    const char* name;
    std::string yaml;
    Section section;
    std::vector<std::string> read, refused;
  } cases[] = {
      {"known keys in the document's order",
       "address: a\nport: 1\n",
       strict,
       {"address=a", "port=1"},
       {}},
      {"keys match exactly, case included", "Port: 1\nport: 2\n", lenient, {"port=2"}, {}},
      {"lenient: unknown and non-text keys skipped",
       "x: 1\n[a]: 2\n{b: 1}: 3\nport: 4\n",
       lenient,
       {"port=4"},
       {}},
      {"lenient: a null key is the empty text", "~: 1\n", lenient, {"=1"}, {}},
      {"strict: every unknown key, the others still read",
       "x: 1\nport: 2\n[a]: 3\n{b: 1}: 4\n",
       strict,
       {"port=2"},
       {"line 1: unknown key \"x\" in web", "line 3: unknown key !!seq in web",
        "line 4: unknown key !!map in web"}},
      {"strict: the top level is the file",
       "portt: 1\n",
       top,
       {},
       {"line 1: unknown key \"portt\" in the file"}},
      {"unsupported keys named apart",
       "cert: a\nkey: b\nhttp2: on\n",
       web,
       {},
       {"line 1: tls_server_config: cert is not supported by corvid",
        "line 2: unknown key \"key\" in tls_server_config",
        "line 3: tls_server_config: http2 is not supported by corvid"}},
      {"text keys: null and lists refused as such",
       "~: 1\n[a]: 2\nport: 3\n",
       web,
       {"port=3"},
       {"line 1: tls_server_config: a key must be a text",
        "line 2: tls_server_config: a key must be a text"}},
      {"a quoted key is a text", "\"port\": 1\n'': 2\n", web, {"port=1", "=2"}, {}},
  };
  for (const Case& c : cases) {
    // Values and refusals are compared as two lists, so a case fixes the order within each but not
    // how they interleave.
    const Reading got = Read(c.yaml, c.section);
    EXPECT_EQ(got.read, c.read) << c.name;
    EXPECT_EQ(got.refused, c.refused) << c.name;
  }
}

TEST(EachEntry, GivesEveryTextKeyAndRefusesTheOthersWhenAsked) {
  const YAML::Node map = YAML::Load("alice: 1\n~: 2\n[b]: 3\n\"\": 4\n");
  for (const bool textKeys : {false, true}) {
    std::vector<std::string> seen, refused;
    EachEntry(
        map, Section{.name = "basic_auth_users", .textKeys = textKeys},
        [&](std::string text) { refused.push_back(std::move(text)); },
        [&](const std::string& key, const YAML::Node& keyNode, const YAML::Node& value) {
          // Mark counts lines from zero, hence the + 1. The line also tells apart the two keys
          // whose text is empty, "@2=2" from ~ and "@4=4" from "".
          seen.push_back(key + "@" + std::to_string(keyNode.Mark().line + 1) + "=" +
                         value.Scalar());
        });
    if (textKeys) {
      EXPECT_EQ(seen, (std::vector<std::string>{"alice@1=1", "@4=4"}));
      EXPECT_EQ(refused,
                (std::vector<std::string>{"line 2: basic_auth_users: a key must be a text",
                                          "line 3: basic_auth_users: a key must be a text"}));
    } else {
      EXPECT_EQ(seen, (std::vector<std::string>{"alice@1=1", "@2=2", "@4=4"}));
      EXPECT_TRUE(refused.empty());
    }
  }
}

TEST(AtLine, CountsLinesFromOneAndLeavesUnplacedTextsAlone) {
  EXPECT_EQ(AtLine(YAML::Load("a: 1\nb: 2\n")["b"].Mark(), "x"), "line 2: x");
  // A null mark points at no place in a text, so there is no line to put in front.
  EXPECT_EQ(AtLine(YAML::Mark::null_mark(), "x"), "x");
}

}  // namespace
}  // namespace corvid::yaml
