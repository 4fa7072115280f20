/*
 * Turns YAML text into typed fields and gathers a record's value errors into one message.
 * DecodeDocument loads the text and passes the root node to a callback, which can walk a mapping
 * with Fields or StrictFields and read each value through the typed readers. Those readers return
 * nothing: they set the field or append to the shared errors_ list, so a caller learns of bad
 * values only by asking for Result at the end.
 */
#include "config/yaml.h"

#include <string>

#include "config/yaml_scalar.h"
#include "pkg/utils/text.h"
#include "pkg/utils/units.h"
#include "pkg/yaml/keys.h"
#include "pkg/yaml/yamlfile.h"

namespace corvid::config {

utils::Error LoadDocument(std::string_view text, YAML::Node& root, bool& found) {
  // Load throws before the assignment, so after a syntax error root and found keep what the caller
  // had in them.
  try {
    // Load reads the first document only; what follows is not looked at.
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return yaml::ReaderError(e);
  }
  // Without a document the loader gives a node that has no position.
  found = !root.Mark().is_null();
  return {};
}

utils::Error DecodeDocument(std::string_view text,
                            const std::function<utils::Error(const YAML::Node&)>& decode) {
  YAML::Node root;
  bool found = false;
  if (utils::Error err = LoadDocument(text, root, found)) return err;
  if (!found) return {};
  return decode(root);
}

// The scalar's type is not resolved here, so an unquoted 12 or true is stored as the text "12" or
// "true", where OneOf insists on a string.
void YamlDecoder::Text(const YAML::Node& value, std::string& field) {
  if (value.IsNull()) {
    field.clear();
  } else if (value.IsScalar()) {
    field = value.Scalar();
  } else {
    typeError(value, value.IsMap() ? "!!map" : "!!seq", "string");
  }
}

void YamlDecoder::AbsolutePaths(const YAML::Node& value, std::vector<std::string>& field) {
  if (value.IsNull()) {
    field.clear();
    return;
  }
  if (!value.IsSequence()) {
    typeError(value, value.IsMap() ? "!!map" : ResolveScalar(value).tag, "[]string");
    return;
  }
  // Entries are gathered aside and the loop goes on after a bad one, so each bad entry gets its
  // own error. With "/a", "b" and "c", two errors are recorded and field keeps its old list,
  // without "/a".
  std::vector<std::string> paths;
  bool ok = true;
  for (const YAML::Node& item : value) {
    if (!item.IsScalar() || ResolveScalar(item).kind != ScalarKind::Str) {
      typeError(item,
                item.IsMap()        ? "!!map"
                : item.IsSequence() ? "!!seq"
                                    : ResolveScalar(item).tag,
                "string");
      ok = false;
      continue;
    }
    if (item.Scalar().empty() || item.Scalar().front() != '/') {
      // Mark counts lines from zero, while the messages count from one.
      errors_.push_back("line " + std::to_string(item.Mark().line + 1) + ": " +
                        utils::Quote(item.Scalar()) + " is not an absolute path");
      ok = false;
      continue;
    }
    paths.push_back(item.Scalar());
  }
  if (ok) field = std::move(paths);
}

// The allowed list must not be empty, because a null value reads its first entry.
void YamlDecoder::OneOf(const YAML::Node& value, std::initializer_list<std::string_view> allowed,
                        std::string& field) {
  if (value.IsNull()) {
    field = std::string(*allowed.begin());
    return;
  }
  if (!value.IsScalar() || ResolveScalar(value).kind != ScalarKind::Str) {
    typeError(value,
              value.IsMap()        ? "!!map"
              : value.IsSequence() ? "!!seq"
                                   : ResolveScalar(value).tag,
              "string");
    return;
  }
  std::string names;
  for (std::string_view name : allowed) {
    if (value.Scalar() == name) {
      field = value.Scalar();
      return;
    }
    // Builds the list for the error message during the search; a match returns before it is used.
    names.append(names.empty() ? "" : ", ").append(name);
  }
  errors_.push_back("line " + std::to_string(value.Mark().line + 1) + ": " +
                    utils::Quote(value.Scalar()) + " is not one of: " + names);
}

void YamlDecoder::Int(const YAML::Node& value, std::int64_t& field) {
  if (value.IsNull()) {
    field = 0;
    return;
  }
  if (!value.IsScalar()) {
    typeError(value, value.IsMap() ? "!!map" : "!!seq", "int");
    return;
  }
  const ResolvedScalar r = ResolveScalar(value);
  // Read into a local first, so a value that is no number leaves field as it was.
  std::int64_t number = 0;
  if (!NumberValue(r, number)) {
    typeError(value, r.tag, "int");
    return;
  }
  field = number;
}

void YamlDecoder::Bool(const YAML::Node& value, bool& field) {
  if (value.IsNull()) {
    field = false;
    return;
  }
  if (!value.IsScalar()) {
    typeError(value, value.IsMap() ? "!!map" : "!!seq", "bool");
    return;
  }
  const ResolvedScalar r = ResolveScalar(value);
  if (r.kind != ScalarKind::Bool) {
    typeError(value, r.tag, "bool");
    return;
  }
  field = r.b;
}

void YamlDecoder::Duration(const YAML::Node& value, std::chrono::nanoseconds& field) {
  if (value.IsNull()) {
    field = std::chrono::nanoseconds(0);
    return;
  }
  if (!value.IsScalar()) {
    typeError(value, value.IsMap() ? "!!map" : "!!seq", "duration");
    return;
  }
  const ResolvedScalar r = ResolveScalar(value);
  std::int64_t count = 0;
  // Numbers are tried before duration texts, so a bare 90 means 90 nanoseconds, while "90m" falls
  // through to ParseDuration.
  if (NumberValue(r, count)) {
    field = std::chrono::nanoseconds(count);
    return;
  }
  if (r.kind == ScalarKind::Str || r.kind == ScalarKind::Other) {
    std::chrono::nanoseconds parsed{0};
    // ParseDuration returns an error on failure, so the negation means success. A text it refuses
    // falls out of this block to the type error below.
    if (!utils::ParseDuration(value.Scalar(), parsed)) {
      field = parsed;
      return;
    }
  }
  typeError(value, r.tag, "duration");
}

bool YamlDecoder::record(const YAML::Node& value, std::string_view type) {
  if (value.IsMap()) return true;
  if (value.IsNull()) return false;
  if (value.IsSequence()) {
    typeError(value, "!!seq", type);
    return false;
  }
  typeError(value, ResolveScalar(value).tag, type);
  return false;
}

void YamlDecoder::Fields(const YAML::Node& value, std::string_view type,
                         std::initializer_list<Field> fields) {
  if (record(value, type)) yaml::ReadKeys(value, {.name = type, .strict = false}, fields, refuse());
}

void YamlDecoder::StrictFields(const YAML::Node& value, std::string_view type,
                               std::string_view section, std::initializer_list<Field> fields) {
  if (record(value, type)) yaml::ReadKeys(value, {.name = section}, fields, refuse());
}

// The returned callable holds this, so it must not outlive the decoder.
yaml::Refuse YamlDecoder::refuse() {
  return [this](std::string text) { errors_.push_back(std::move(text)); };
}

// The errors are not cleared here, so a decoder used for a second record would report those of the
// first again.
utils::Error YamlDecoder::Result() const {
  if (errors_.empty()) return {};
  std::string message = "yaml: unmarshal errors:";
  for (const std::string& error : errors_) message += "\n  " + error;
  return utils::Error(std::move(message));
}

void YamlDecoder::typeError(const YAML::Node& value, std::string_view tag, std::string_view type) {
  std::string error = "line " + std::to_string(value.Mark().line + 1) + ": cannot unmarshal ";
  error += tag;
  // Mappings and sequences have no scalar text to quote, so they are named by tag alone.
  if (tag != "!!map" && tag != "!!seq") {
    // Long values are shortened so that one line stays readable.
    const std::string& text = value.Scalar();
    error += " `";
    // Ten bytes are shown whole; the eleven of "abcdefghijk" become "abcdefg...", which is ten
    // again.
    error += text.size() > 10 ? text.substr(0, 7) + "..." : text;
    error += '`';
  }
  error += " into ";
  error += type;
  errors_.push_back(std::move(error));
}

}  // namespace corvid::config
