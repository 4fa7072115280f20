#pragma once

// Field-by-field reading of the configuration file, shared by every record
// that the file fills. Only the first document counts; a key that is absent
// leaves its field alone, null empties it, and a value of the wrong type is
// recorded and skipped so that the other keys still apply.

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/error.h"
#include "pkg/yaml/keys.h"

namespace corvid::config {

// Parses the first document of `text` into `root`. A syntax error gives an
// error; a text without a document (empty, or comments only) gives success
// with `found` false.
utils::Error LoadDocument(std::string_view text, YAML::Node& root, bool& found);

// Loads the first document of `text` and gives it to `decode`. A syntax
// error decodes nothing; a text without a document decodes nothing and
// succeeds.
utils::Error DecodeDocument(std::string_view text,
                            const std::function<utils::Error(const YAML::Node&)>& decode);

// One key of a record and the reading of its value into the record's field.
using Field = yaml::Key;

// Reads scalars into fields and collects the type errors of one decoding.
class YamlDecoder {
 public:
  // Any scalar gives its literal text.
  void Text(const YAML::Node& value, std::string& field);
  // An integer; a floating-point number is cut toward zero.
  void Int(const YAML::Node& value, std::int64_t& field);
  void Bool(const YAML::Node& value, bool& field);
  // A duration text ("90m") or a bare number of nanoseconds.
  void Duration(const YAML::Node& value, std::chrono::nanoseconds& field);
  // A sequence of absolute paths, each a text starting with "/"; null or
  // an empty sequence empties the list. Any other value, an entry that is not
  // a text, and a relative path are errors, and the list keeps its values.
  void AbsolutePaths(const YAML::Node& value, std::vector<std::string>& field);
  // A text that is one of `allowed`; null gives the first of them. Any
  // other value is an error ("line 2: \"lxcls\" is not one of: lxc-ls,
  // library"), and the field keeps its value.
  void OneOf(const YAML::Node& value, std::initializer_list<std::string_view> allowed,
             std::string& field);
  // Reads the mapping `value` key by key, in the document's order: each key
  // of `fields` gives its value to that Field, other keys are ignored. A null
  // reads nothing and leaves resetting the record to the caller; any other
  // value is a type error naming `type`.
  void Fields(const YAML::Node& value, std::string_view type, std::initializer_list<Field> fields);
  // The same, except that a key `fields` does not name is an error too
  // ("line 3: unknown key \"limit\" in collectors", naming `section`).
  void StrictFields(const YAML::Node& value, std::string_view type, std::string_view section,
                    std::initializer_list<Field> fields);

  // Empty when every value had its field's type, else the list of errors:
  // "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into int".
  utils::Error Result() const;

 private:
  // True when `value` is a mapping whose keys should be walked; see Fields.
  bool record(const YAML::Node& value, std::string_view type);
  // Collects a refusal of the key reader with the type errors.
  yaml::Refuse refuse();
  void typeError(const YAML::Node& value, std::string_view tag, std::string_view type);

  std::vector<std::string> errors_;
};

}  // namespace corvid::config
