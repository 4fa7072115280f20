#pragma once

// The strict reading of a mapping that both configuration files share:
// each key is looked up in a table of the keys a section knows, and a key
// the table lacks is ignored, refused as unknown or refused as a key of the
// shared format that corvid leaves out. The reader only walks; what a
// refusal does (collected with the others, or stopping the reading) is the
// caller's choice.

#include <yaml-cpp/yaml.h>

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace corvid::yaml {

// "line 3: " followed by `text`, or `text` alone for a node without a
// position.
std::string AtLine(const YAML::Mark& mark, std::string_view text);

// One row of a key table: a key and the reading of its value.
struct Key {
  std::string_view name;
  std::function<void(const YAML::Node& value)> read;
};

// How a section treats the keys that its table lacks.
struct Section {
  // The section's name in refusals; empty for the top level, which they
  // call "the file".
  std::string_view name;
  // False: an unknown key is skipped (older files keep working).
  bool strict = true;
  // Keys of the shared format that corvid does not build, refused apart so
  // that the operator learns the key is known but left out, not misspelt:
  // "tls_server_config: cert is not supported by corvid".
  std::span<const std::string_view> unsupported = {};
  // True: a key that is not a text (null included) is refused as such
  // ("basic_auth_users: a key must be a text"). False: null counts as the
  // empty text and a mapping or sequence as a key no table names
  // ("unknown key !!map in web").
  bool textKeys = false;
};

// Receives the text of each refusal, its line included.
using Refuse = std::function<void(std::string text)>;

// Gives each entry of the mapping `map`, in the document's order, to `take`
// with the key's text. A key that is not a text is refused when `section`
// asks for text keys, and skipped otherwise.
void EachEntry(const YAML::Node& map, const Section& section, const Refuse& refuse,
               const std::function<void(const std::string& key, const YAML::Node& keyNode,
                                        const YAML::Node& value)>& take);

// Reads the mapping `map` by the table `keys`: each key the table names
// gives its value to its row; any other key is refused or skipped as
// `section` says.
void ReadKeys(const YAML::Node& map, const Section& section, std::initializer_list<Key> keys,
              const Refuse& refuse);

}  // namespace corvid::yaml
