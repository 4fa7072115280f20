#include "pkg/yaml/yamlfile.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <map>
#include <sstream>
#include <utility>

#include "pkg/utils/text.h"

namespace corvid::yaml {
namespace {

// Follows the parser's events with one frame per open collection. The event
// stream, unlike the loaded tree, keeps every key of a mapping together with
// its position, and an alias is one event, not the copy of what it names.
class KeyWalker : public YAML::EventHandler {
 public:
  explicit KeyWalker(std::vector<DuplicateKey>& out) : out_(out) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {
    untextedKey();
    node();
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {
    untextedKey();
    node();
  }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                const std::string& value) override {
    if (atKey()) record(value, mark);
    node();
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    open(false);
  }
  void OnSequenceEnd() override { frames_.pop_back(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    open(true);
  }
  void OnMapEnd() override { frames_.pop_back(); }

 private:
  struct Frame {
    bool map = false;
    bool atKey = true;    // in a mapping: the next node is a key
    std::string lastKey;  // in a mapping: the key of the value being read
    std::string section;
    std::map<std::string, int> keys;  // key -> 1-based line
  };

  bool atKey() const { return !frames_.empty() && frames_.back().map && frames_.back().atKey; }

  void record(const std::string& key, const YAML::Mark& mark) {
    Frame& f = frames_.back();
    f.lastKey = key;
    const int line = mark.line + 1;
    const auto [at, inserted] = f.keys.emplace(key, line);
    if (!inserted) out_.push_back(DuplicateKey{key, f.section, at->second, line});
  }

  // A key that is no text (null, an alias, a collection) is not compared.
  void untextedKey() {
    if (atKey()) frames_.back().lastKey.clear();
  }

  // A node has been read whole, or a collection begins: in a mapping, keys
  // and values take turns.
  void node() {
    if (!frames_.empty() && frames_.back().map) frames_.back().atKey = !frames_.back().atKey;
  }

  void open(bool map) {
    std::string section;
    if (!frames_.empty()) {
      const Frame& parent = frames_.back();
      // What lies under a key of the top-level mapping belongs to it; a key
      // that is itself a collection belongs to no key.
      const bool underKey = frames_.size() == 1 && parent.map && !parent.atKey;
      section = underKey ? parent.lastKey : parent.section;
    }
    untextedKey();
    node();
    Frame f;
    f.map = map;
    f.section = std::move(section);
    frames_.push_back(std::move(f));
  }

  std::vector<DuplicateKey>& out_;
  std::vector<Frame> frames_;
};

}  // namespace

utils::Error ReadFile(const std::string& path, std::string& text, utils::ReadStep& step) {
  return utils::ReadRegularFile(path, kMaxFileSize, text, step);
}

std::string DuplicateKey::Describe() const {
  return "line " + std::to_string(line) + ": key " + utils::Quote(key) +
         " appears twice (first on line " + std::to_string(firstLine) + ")";
}

utils::Error ReaderError(const std::exception& e) {
  if (const auto* parse = dynamic_cast<const YAML::ParserException*>(&e)) {
    return utils::Error("yaml: line " + std::to_string(parse->mark.line + 1) + ": " + parse->msg);
  }
  return utils::Error(std::string("yaml: ") + e.what());
}

utils::Error FindDuplicateKeys(std::string_view text, std::vector<DuplicateKey>& duplicates) {
  duplicates.clear();
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    KeyWalker walker(duplicates);
    // The first document only, as the configuration is read.
    parser.HandleNextDocument(walker);
  } catch (const YAML::Exception& e) {
    duplicates.clear();
    return ReaderError(e);
  }
  return {};
}

utils::Error RefuseDuplicateKeys(std::string_view text) {
  std::vector<DuplicateKey> duplicates;
  if (utils::Error err = FindDuplicateKeys(text, duplicates)) return err;
  if (duplicates.empty()) return {};
  return utils::Error(duplicates.front().Describe());
}

}  // namespace corvid::yaml
