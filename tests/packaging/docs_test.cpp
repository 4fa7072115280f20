// The README and docs/ read as a user reads them: every example configuration
// is one that corvid (or Prometheus) takes, every PromQL line parses, the
// alerts they name are the shipped ones, the key and option tables are the
// program's own, and every relative link and #anchor leads somewhere.
//
// A YAML example says which file it is on its first line
// ("# /etc/vela-exporter/corvid.yaml"), and is checked as that file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/yaml.h"
#include "internal/exporter/config.h"
#include "pkg/web/webconfig/webconfig.h"
#include "tests/support/text_file.h"

namespace corvid {
namespace {

namespace fs = std::filesystem;

// Documents, alert rules and the packaged configuration are read from here at run time, so the
// source tree must still be where the build found it.
const fs::path kSource = CORVID_SOURCE_DIR;
// Looked for at this path only, not along PATH. The tests that need it are skipped when it cannot
// be executed.
constexpr const char* kPromtool = "/usr/bin/promtool";

using testing_support::Lines;

std::string Read(const fs::path& path) { return testing_support::ReadText(path.string()); }

// compare cuts the range at the end of s, so a string shorter than the prefix is simply unequal:
// "#" does not start with "## ".
bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// One markdown file, by its path below the source root.
struct Doc {
  // Also the key under which the link test keeps a document's anchors, so it must stay in this
  // plain form, relative to the source root.
  std::string name;  // "README.md", "docs/metrics.md"
  std::vector<std::string> lines;
};

// The README and every document of docs/, so that a new document is checked
// without being named here.
const std::vector<Doc>& Docs() {
  // Built on the first call and kept until the program ends, so references to documents stay valid
  // across tests.
  static const std::vector<Doc> docs = [] {
    std::vector<std::string> names = {"README.md"};
    // Does not descend: a document in a directory below docs/ is not picked up.
    for (const auto& entry : fs::directory_iterator(kSource / "docs")) {
      if (entry.path().extension() == ".md")
        names.push_back("docs/" + entry.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted to keep failure messages in a stable
    // order. The README stays in front.
    std::sort(names.begin() + 1, names.end());
    std::vector<Doc> out;
    for (const std::string& name : names) out.push_back({name, Lines(Read(kSource / name))});
    return out;
  }();
  return docs;
}

// An unknown name is reported without stopping, and the caller gets an empty document. Tables read
// from it are empty, and so fall below the minimum counts that tests assert.
const Doc& DocNamed(const std::string& name) {
  for (const Doc& d : Docs()) {
    if (d.name == name) return d;
  }
  ADD_FAILURE() << "no document " << name;
  // Static, because a reference to it is returned.
  static const Doc none;
  return none;
}

// A fenced code block: its language, first line number (1-based, the line
// after the fence) and text.
struct Block {
  std::string where;  // "docs/metrics.md:93"
  std::string lang;
  std::string text;
  std::string firstLine;
};

// Follows fences of all languages, since only by pairing them can an opening fence be told from a
// closing one; the language is compared when the block ends. It must match the rest of the fence
// line exactly, so a trailing blank hides a block. Indented fences are not seen.
std::vector<Block> Blocks(const std::string& lang) {
  std::vector<Block> out;
  for (const Doc& doc : Docs()) {
    bool inside = false;
    Block b;
    for (size_t i = 0; i < doc.lines.size(); ++i) {
      const std::string& line = doc.lines[i];
      if (!StartsWith(line, "```")) {
        if (inside) {
          // Each stored line adds at least a newline, so the text is empty only at the first one.
          // A block that opens with a blank line therefore keeps an empty firstLine.
          if (b.text.empty()) b.firstLine = line;
          b.text += line + "\n";
        }
        continue;
      }
      if (inside) {
        if (b.lang == lang) out.push_back(b);
        inside = false;
        continue;
      }
      inside = true;
      b = {doc.name + ":" + std::to_string(i + 2), line.substr(3), "", ""};
    }
    // A block without its closing fence never reaches the result, and its tests would not run on
    // it, so it is reported here.
    EXPECT_FALSE(inside) << doc.name << ": a code block is not closed";
  }
  return out;
}

// The file a YAML example stands for: the path on its first line.
std::string FileOf(const Block& b) {
  // The path ends at a blank, comma or colon, so "# /etc/prometheus/prometheus.yml, global part"
  // gives "/etc/prometheus/prometheus.yml". Without a match the result is "", which starts with
  // none of the prefixes in use.
  static const std::regex path(R"(^# (/[^ ,:]+))");
  std::smatch m;
  return std::regex_search(b.firstLine, m, path) ? m[1].str() : "";
}

// Matching by prefix lets "/etc/prometheus/targets/" take in examples for any file of that
// directory.
std::vector<Block> YamlExamplesOf(const std::string& prefix) {
  std::vector<Block> out;
  for (const Block& b : Blocks("yaml")) {
    if (StartsWith(FileOf(b), prefix)) out.push_back(b);
  }
  return out;
}

// Runs a shell command line; the exit status and what it printed.
struct Output {
  // Stays -1 when the command could not be started or was ended by a signal, so neither can pass
  // for an exit status of 0.
  int status = -1;
  std::string output;
};

// Error output is joined to the normal output so that a failing test can show the tool's message.
// The redirection binds to the last command of the line, so callers pass a single command.
Output Shell(const std::string& command) {
  Output r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  // Comes after the pipe has been read to its end: closing it earlier could cut off a command that
  // is still writing. The result is a wait status, from which the exit status must be taken.
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A directory for one test, removed with its contents at the end of the scope. If it could not be
// made the path is empty, so each user checks that before building file names from it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "corvid-docs-XXXXXX").string();
    // mkdtemp writes the final name over the X's, which is why it is given a modifiable string,
    // and why the path is taken only afterwards.
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code is used so that a failed removal does not throw out of the
    // destructor.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Key paths of a YAML mapping: "port", "log.level"; a value that is no
// mapping ends a path.
void KeyPaths(const YAML::Node& node, const std::string& prefix, std::set<std::string>& out) {
  // With "log: {level: info}" and "port: 1" the result is "log.level" and "port". A list counts as
  // one value and its entries are not visited; an empty mapping adds nothing.
  for (const auto& kv : node) {
    const std::string key = prefix + kv.first.as<std::string>();
    if (kv.second.IsMap()) {
      KeyPaths(kv.second, key + ".", out);
    } else {
      out.insert(key);
    }
  }
}

// The first cells of the table rows in the section under `heading` of `doc`,
// without their backticks: "address", "log.level".
std::vector<std::string> TableRows(const Doc& doc, const std::string& heading) {
  std::vector<std::string> rows;
  bool inside = false;
  for (const std::string& line : doc.lines) {
    // Only a heading of the second level ends the section: "### " does not start with "## ", so
    // rows below a subheading still belong to it.
    if (StartsWith(line, "## ")) inside = line == heading;
    // The separator row has to be written "|---". With a blank after the first bar it would be
    // taken for a row.
    if (!inside || !StartsWith(line, "| ") || StartsWith(line, "|---")) continue;
    // For "| `log.level` | text" the next " |" is at 13, so 11 characters are taken from position
    // 2. The backticks are still in them; Unquoted removes them.
    rows.push_back(line.substr(2, line.find(" |", 1) - 2));
  }
  // Drops one header only, so a section read this way should hold a single table.
  if (!rows.empty()) rows.erase(rows.begin());  // the header
  return rows;
}

std::string Unquoted(std::string cell) {
  cell.erase(std::remove(cell.begin(), cell.end(), '`'), cell.end());
  return cell;
}

// The errors of every decoder that reads corvid's configuration file.
std::vector<std::string> DecodeAll(const YAML::Node& root) {
  std::vector<std::string> errors;
  exporter::Config cfg;
  exporter::CollectorsConfig groups;
  std::vector<std::string> paths;
  std::string listing;
  config::Settings settings;
  // The braced list runs all five decoders, from left to right, before the loop starts, so an
  // error in one does not hide the errors of the others. The decoded values are dropped.
  for (const utils::Error& err :
       {exporter::DecodeNode(root, cfg), exporter::DecodeCollectors(root, groups),
        exporter::DecodeLxcPaths(root, paths), exporter::DecodeListing(root, listing),
        config::DecodeNode(root, settings)}) {
    if (err) errors.push_back(err.Message());
  }
  return errors;
}

std::set<std::string> DocumentedKeys() {
  std::set<std::string> keys;
  for (const std::string& cell : TableRows(DocNamed("README.md"), "## Configuration file"))
    keys.insert(Unquoted(cell));
  return keys;
}

// ---- examples ----

TEST(DocsExamples, EveryYamlExampleSaysWhichFileItIs) {
  const std::vector<std::string> kinds = {
      "/etc/vela-exporter/corvid.yaml", "/etc/vela-exporter/web-config.yml",
      "/etc/prometheus/prometheus.yml", "/etc/prometheus/targets/"};
  const std::vector<Block> blocks = Blocks("yaml");
  // The minimum counts in these tests keep them from passing on nothing, for instance after a
  // change of fence style that Blocks does not recognise.
  ASSERT_GE(blocks.size(), 8u);
  for (const Block& b : blocks) {
    const std::string file = FileOf(b);
    EXPECT_TRUE(std::any_of(kinds.begin(), kinds.end(),
                            [&](const std::string& k) { return StartsWith(file, k); }))
        << b.where << ": the first line names no file that a test checks: " << b.firstLine;
  }
}

TEST(DocsExamples, CorvidConfigurationsDecodeWithDocumentedKeysOnly) {
  const std::set<std::string> documented = DocumentedKeys();
  const std::vector<Block> blocks = YamlExamplesOf("/etc/vela-exporter/corvid.yaml");
  ASSERT_GE(blocks.size(), 3u);
  for (const Block& b : blocks) {
    YAML::Node root;
    bool found = false;
    const utils::Error err = config::LoadDocument(b.text, root, found);
    ASSERT_FALSE(err) << b.where << ": " << err.Message();
    // KeyPaths below reads key and value pairs, so an empty document or a list has to stop the
    // test here.
    ASSERT_TRUE(found && root.IsMap()) << b.where;
    EXPECT_THAT(DecodeAll(root), ::testing::IsEmpty()) << b.where;
    std::set<std::string> keys;
    KeyPaths(root, "", keys);
    // The decoders let unknown keys pass, so a misspelt key in an example shows up only in this
    // comparison with the table.
    for (const std::string& key : keys) {
      EXPECT_TRUE(documented.count(key))
          << b.where << ": key " << key << " is not in the README's table";
    }
  }
}

TEST(DocsExamples, WebConfigurationsAreValidFiles) {
  const std::vector<Block> blocks = YamlExamplesOf("/etc/vela-exporter/web-config.yml");
  ASSERT_GE(blocks.size(), 1u);
  for (const Block& b : blocks) {
    web::webconfig::WebConfig c;
    // Passes the directory of the file that the example stands for, not that of the document it
    // was found in.
    const utils::Error err = web::webconfig::ParseWebConfig(b.text, "/etc/vela-exporter", c);
    EXPECT_FALSE(err) << b.where << ": " << err.Message();
  }
}

TEST(DocsExamples, PrometheusConfigurationsPassPromtool) {
  if (::access(kPromtool, X_OK) != 0) GTEST_SKIP() << kPromtool << " is not installed";
  const std::vector<Block> blocks = YamlExamplesOf("/etc/prometheus/prometheus.yml");
  ASSERT_GE(blocks.size(), 4u);
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  int n = 0;
  for (const Block& b : blocks) {
    const fs::path file = dir.path() / ("prometheus-" + std::to_string(++n) + ".yml");
    // The unnamed stream is closed at the end of this statement, so the text is on disk before
    // promtool opens the file.
    std::ofstream(file) << b.text;
    // Only the syntax: the files the examples name are not on this machine.
    const Output r = Shell(std::string(kPromtool) + " check config --syntax-only " + file.string());
    EXPECT_EQ(r.status, 0) << b.where << ":\n" << r.output;
  }
}

TEST(DocsExamples, TargetFilesAreListsOfTargetGroups) {
  const std::vector<Block> blocks = YamlExamplesOf("/etc/prometheus/targets/");
  ASSERT_GE(blocks.size(), 1u);
  const std::regex target(R"(^[A-Za-z0-9.-]+:[0-9]+$)");
  for (const Block& b : blocks) {
    const YAML::Node groups = YAML::Load(b.text);
    ASSERT_TRUE(groups.IsSequence()) << b.where;
    for (const YAML::Node& g : groups) {
      ASSERT_TRUE(g.IsMap()) << b.where;
      for (const auto& kv : g) {
        const std::string key = kv.first.as<std::string>();
        // A misspelt key such as "target" must fail here, as a target group has no keys but these
        // two.
        EXPECT_TRUE(key == "targets" || key == "labels") << b.where << ": " << key;
      }
      ASSERT_TRUE(g["targets"].IsSequence()) << b.where;
      for (const YAML::Node& t : g["targets"]) {
        EXPECT_TRUE(std::regex_match(t.as<std::string>(), target)) << b.where << ": " << t;
      }
      // Labels are optional. Where present, each value must be a scalar, since a Prometheus label
      // holds a plain string.
      if (g["labels"]) {
        ASSERT_TRUE(g["labels"].IsMap()) << b.where;
        for (const auto& kv : g["labels"]) EXPECT_TRUE(kv.second.IsScalar()) << b.where;
      }
    }
  }
}

TEST(DocsExamples, EveryPromqlLineParses) {
  if (::access(kPromtool, X_OK) != 0) GTEST_SKIP() << kPromtool << " is not installed";
  // Each query becomes a recording rule: promtool parses its expression.
  std::string rules = "groups:\n  - name: docs\n    rules:\n";
  std::vector<std::string> where;
  for (const Block& b : Blocks("promql")) {
    const std::vector<std::string> lines = Lines(b.text);
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& q = lines[i];
      // Each remaining line is taken as a whole query, so an expression in the documents must not
      // run over several lines.
      if (q.empty() || q[0] == '#') continue;
      std::string quoted;
      // In a single-quoted YAML string only the quote itself needs care, and it is doubled:
      // up{job='x'} is written as up{job=''x''}.
      for (char c : q) quoted += c == '\'' ? std::string("''") : std::string(1, c);
      rules += "      - record: docs:query_" + std::to_string(where.size()) + "\n        expr: '" +
               quoted + "'\n";
      where.push_back(b.where + " +" + std::to_string(i) + ": " + q);
    }
  }
  ASSERT_GE(where.size(), 10u);
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path file = dir.path() / "queries.yml";
  std::ofstream(file) << rules;
  const Output r = Shell(std::string(kPromtool) + " check rules " + file.string());
  std::string listing;
  for (size_t i = 0; i < where.size(); ++i) listing += std::to_string(i) + " " + where[i] + "\n";
  EXPECT_EQ(r.status, 0) << r.output << "the queries (by rule number):\n" << listing;
  // The exit status alone would not show that each query arrived as a rule of its own; the number
  // of rules found does.
  EXPECT_THAT(r.output, ::testing::HasSubstr(std::to_string(where.size()) + " rules found"));
}

// ---- the shipped alert rules ----

TEST(DocsAlerts, NameTheShippedRulesAndEveryOneOfThem) {
  std::set<std::string> shipped;
  const YAML::Node rules =
      YAML::LoadFile((kSource / "contrib/prometheus/corvid-rules.yml").string());
  for (const YAML::Node& group : rules["groups"]) {
    for (const YAML::Node& rule : group["rules"]) {
      // Recording rules have no "alert" key and are passed over. Alerts that share a name count
      // once.
      if (rule["alert"]) shipped.insert(rule["alert"].as<std::string>());
    }
  }
  ASSERT_GE(shipped.size(), 10u);
  // At least one letter must follow the prefix, so a bare "LxcContainer" in the text is not taken
  // for an alert name.
  const std::regex alert(R"(\bLxc(Exporter|Container)[A-Za-z]+\b)");
  for (const Doc& doc : Docs()) {
    for (size_t i = 0; i < doc.lines.size(); ++i) {
      const std::string& line = doc.lines[i];
      for (auto it = std::sregex_iterator(line.begin(), line.end(), alert);
           it != std::sregex_iterator(); ++it) {
        EXPECT_TRUE(shipped.count(it->str()))
            << doc.name << ":" << i + 1 << ": " << it->str() << " is no shipped alert";
      }
    }
  }
  std::string operations;
  for (const std::string& line : DocNamed("docs/operations.md").lines) operations += line + "\n";
  // The opposite direction to the loop above. The backticks around the name keep a longer alert
  // name that merely begins with it from counting as its description.
  for (const std::string& name : shipped) {
    EXPECT_THAT(operations, ::testing::HasSubstr("`" + name + "`"))
        << name << " is not described in docs/operations.md";
  }
}

// ---- the README's tables against the program ----

TEST(DocsTables, EveryConfigurationKeyIsOneCorvidReads) {
  const std::set<std::string> documented = DocumentedKeys();
  ASSERT_GE(documented.size(), 15u);
  for (const std::string& key : documented) {
    // The key with a mapping for its value: a key that corvid reads refuses
    // it as a wrong type; a key that it does not know is ignored silently.
    std::string yaml, indent;
    // Writes one line per part of the key, each two blanks deeper: "log.level" becomes "log:" and,
    // below it, "  level: {probe: 1}". This works as long as no documented key takes a mapping as
    // its value.
    size_t start = 0;
    for (size_t dot; (dot = key.find('.', start)) != std::string::npos; start = dot + 1) {
      yaml += indent + key.substr(start, dot - start) + ":\n";
      indent += "  ";
    }
    yaml += indent + key.substr(start) + ": {probe: 1}\n";
    YAML::Node root;
    bool found = false;
    // The text must load without error, so that the errors counted next can only come from the
    // decoders.
    ASSERT_FALSE(config::LoadDocument(yaml, root, found)) << yaml;
    EXPECT_THAT(DecodeAll(root), ::testing::Not(::testing::IsEmpty()))
        << key << " is in the README's table, but no decoder reads it";
  }

  // Every key of the packaged file (the web configuration file is commented
  // out in its web section) is in the table.
  std::string sample;
  for (const std::string& line : Lines(Read(kSource / "packaging/corvid.yaml"))) {
    // Cuts two blanks and the '#' and puts the blanks back: "  #config_file: x" becomes "
    // config_file: x", which is again a child of its section. Other commented lines stay comments
    // and are not compared.
    sample += StartsWith(line, "  #config_file:") ? "  " + line.substr(3) : line;
    sample += "\n";
  }
  YAML::Node root;
  bool found = false;
  ASSERT_FALSE(config::LoadDocument(sample, root, found));
  std::set<std::string> keys;
  KeyPaths(root, "", keys);
  // Shows that the replacement above took effect; if the packaged line were written differently,
  // the key would silently drop out of the comparison.
  ASSERT_TRUE(keys.count("web.config_file"));
  for (const std::string& key : keys) {
    EXPECT_TRUE(documented.count(key))
        << key << " of packaging/corvid.yaml is not in the README's table";
  }
}

TEST(DocsTables, CommandLineOptionsAreTheProgramsOwn) {
  const Output help = Shell(std::string(CORVID_BINARY) + " --help-long");
  ASSERT_EQ(help.status, 0) << help.output;
  // "  -c, --config="/etc/..."  " or "      --use_ratelimit  ": short name,
  // long name and, where the help shows one, the default. Lines indented
  // further continue a description.
  const std::regex option(R"(^  (?:-([a-z]), |    )--([a-z_-]+)(?:=(\S+))?)");
  // The expression takes "-c, " or four blanks before the long name, so both kinds of option line
  // up at the same column. The line   -c, --config="/x"   is stored as "config" with short name
  // "c" and default "/x"; an option without a short name has "" there.
  std::map<std::string, std::pair<std::string, std::string>> program;  // long → short, default
  for (const std::string& line : Lines(help.output)) {
    std::smatch m;
    if (!std::regex_search(line, m, option)) continue;
    std::string def = m[3].str();
    // Takes off the first and last character. The default was matched up to the next blank, so a
    // quoted one must not contain blanks.
    if (!def.empty() && def.front() == '"') def = def.substr(1, def.size() - 2);
    // An upper-case placeholder (SCRAPE_URI) is no default.
    if (std::all_of(def.begin(), def.end(), [](char c) { return std::isupper(c) || c == '_'; }))
      def.clear();
    // For an empty default the check above is true as well, and clearing it changes nothing.
    program[m[2]] = {m[1], def};
  }
  ASSERT_GE(program.size(), 8u) << help.output;

  std::map<std::string, std::pair<std::string, std::string>> documented;
  // Expects a row without its leading "| ". "`-c`, `--config=FILE` | `/x` | text" gives "c",
  // "config" and "`/x`", the last without the blanks around it. The default cell must not contain
  // a bar.
  const std::regex cell(R"(^(?:`-([a-z])`, )?`--([a-z_-]+)(?:=[^`]*)?` *\| *([^|]*?) *\|)");
  const Doc& readme = DocNamed("README.md");
  bool inside = false;
  for (const std::string& line : readme.lines) {
    if (StartsWith(line, "## ")) inside = line == "## Command-line options";
    std::smatch m;
    // substr(2) throws on a line shorter than two characters, so blank lines are left out first.
    if (!inside || line.size() < 2) continue;
    // Named, not passed as a temporary, because the match results point into this string.
    const std::string row = line.substr(2);
    if (!std::regex_search(row, m, cell)) continue;
    documented[m[2]] = {m[1], Unquoted(m[3].str())};
  }
  ASSERT_GE(documented.size(), 8u);

  for (const auto& [name, shortAndDefault] : program) {
    // Stops before the lookups below, since operator[] would add an empty entry for a missing
    // name.
    ASSERT_TRUE(documented.count(name)) << "--" << name << " is not in the README's table";
    EXPECT_EQ(documented[name].first, shortAndDefault.first) << "short name of --" << name;
    // The README may give a default for an option whose help shows none; only a default shown by
    // the help has to agree.
    if (!shortAndDefault.second.empty()) {
      EXPECT_EQ(documented[name].second, shortAndDefault.second) << "default of --" << name;
    }
  }
  for (const auto& [name, unused] : documented) {
    EXPECT_TRUE(program.count(name)) << "--" << name << " is no option of corvid";
  }
}

// ---- links ----

// The anchor a heading gets: lower case, blanks as dashes, and no
// punctuation but '-' and '_'; a repeated heading gets "-1", "-2".
std::set<std::string> Anchors(const Doc& doc) {
  std::set<std::string> anchors;
  std::map<std::string, int> seen;
  bool code = false;
  for (const std::string& line : doc.lines) {
    // Inside a code block a leading '#' is usually a shell or YAML comment, so the fences are
    // followed and their lines ignored.
    if (StartsWith(line, "```")) code = !code;
    if (code || line.empty() || line[0] != '#') continue;
    std::string text = line.substr(line.find_first_not_of('#'));
    // A link in a heading counts by its text.
    text = std::regex_replace(text, std::regex(R"(\[([^\]]*)\]\([^)]*\))"), "$1");
    std::string slug;
    // The character is unsigned because isalnum and tolower are undefined for negative values,
    // which bytes of non-ASCII text would give where char is signed.
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '_') {
        slug += static_cast<char>(std::tolower(c));
      } else if (c == ' ') {
        slug += '-';
      }
    }
    // The blank after the '#' signs has become a dash and is removed. "## Log level" ends up as
    // "log-level".
    if (!slug.empty() && slug[0] == '-') slug.erase(0, 1);
    // n is the count before this heading: two headings "Usage" give "usage" and "usage-1".
    const int n = seen[slug]++;
    anchors.insert(n == 0 ? slug : slug + "-" + std::to_string(n));
  }
  return anchors;
}

TEST(DocsLinks, EveryRelativeLinkAndAnchorResolves) {
  std::map<std::string, std::set<std::string>> anchors;
  // Done for all documents first, because a link may lead to a document that comes later in the
  // list.
  for (const Doc& doc : Docs()) anchors[doc.name] = Anchors(doc);
  // Tries Anchors on a known heading, where the apostrophe of "container's" has to vanish without
  // leaving a dash.
  ASSERT_TRUE(anchors["docs/metrics.md"].count("where-corvid-finds-a-containers-cgroup"));

  // Matches the "](target)" part, so images are checked as well. A target followed by a title has
  // a blank in it and is not matched.
  const std::regex link(R"(\]\(([^)\s]+)\))");
  int checked = 0;
  for (const Doc& doc : Docs()) {
    const fs::path base = fs::path(doc.name).parent_path();
    bool code = false;
    for (size_t i = 0; i < doc.lines.size(); ++i) {
      const std::string& line = doc.lines[i];
      if (StartsWith(line, "```")) code = !code;
      if (code) continue;
      for (auto it = std::sregex_iterator(line.begin(), line.end(), link);
           it != std::sregex_iterator(); ++it) {
        const std::string target = (*it)[1];
        if (StartsWith(target, "http://") || StartsWith(target, "https://") ||
            StartsWith(target, "mailto:"))
          continue;
        const std::string at = doc.name + ":" + std::to_string(i + 1) + ": " + target;
        const size_t hash = target.find('#');
        // Without a '#' the whole target is the file, since hash is then npos. A target such as
        // "#usage" leaves the file empty and means the document itself.
        const std::string file = target.substr(0, hash);
        // Links are relative to the document's directory. "../README.md" in docs/metrics.md
        // becomes "docs/../README.md" and then "README.md"; without this step it would not be
        // found among the anchor keys.
        const std::string name =
            file.empty() ? doc.name : (base / file).lexically_normal().string();
        EXPECT_TRUE(fs::exists(kSource / name)) << at << ": no file " << name;
        if (hash != std::string::npos) {
          // Checked before the lookup, which would otherwise add an empty set for an unknown name
          // and report a missing heading instead.
          ASSERT_TRUE(anchors.count(name)) << at << ": anchors only into the README and docs/";
          EXPECT_TRUE(anchors[name].count(target.substr(hash + 1))) << at << ": no such heading";
        }
        ++checked;
      }
    }
  }
  // Counts relative links only, and guards against an expression that no longer matches any.
  EXPECT_GE(checked, 40);
}

}  // namespace
}  // namespace corvid
