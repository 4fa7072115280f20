/*
 * Walks a YAML mapping entry by entry, either handing each text key to one callback or looking it
 * up in a table of rows. Both walks turn a key into text by the same rule, and a refusal reaches
 * the caller's function with its line in front. Neither walk stops by itself: when a refusal
 * returns, the next entry is read.
 */
#include "pkg/yaml/keys.h"

#include <algorithm>

#include "pkg/utils/text.h"

namespace corvid::yaml {

namespace {

// The text of a mapping key, or false for a key that is not a text.
bool keyText(const YAML::Node& key, const Section& section, std::string& text) {
  // With textKeys a null key falls through to the scalar test and fails there, since a null node
  // is not a scalar.
  if (key.IsNull() && !section.textKeys) {
    text.clear();
    return true;
  }
  if (!key.IsScalar()) return false;
  text = key.Scalar();
  return true;
}

void refuseKeyNotText(const YAML::Node& key, const Section& section, const Refuse& refuse) {
  refuse(AtLine(key.Mark(), std::string(section.name) + ": a key must be a text"));
}

}  // namespace

std::string AtLine(const YAML::Mark& mark, std::string_view text) {
  if (mark.is_null()) return std::string(text);
  return "line " + std::to_string(mark.line + 1) + ": " + std::string(text);
}

void EachEntry(const YAML::Node& map, const Section& section, const Refuse& refuse,
               const std::function<void(const std::string& key, const YAML::Node& keyNode,
                                        const YAML::Node& value)>& take) {
  std::string key;
  for (const auto& entry : map) {
    if (keyText(entry.first, section, key)) {
      take(key, entry.first, entry.second);
    } else if (section.textKeys) {
      refuseKeyNotText(entry.first, section, refuse);
    }
  }
}

void ReadKeys(const YAML::Node& map, const Section& section, std::initializer_list<Key> keys,
              const Refuse& refuse) {
  std::string key;
  for (const auto& entry : map) {
    const bool text = keyText(entry.first, section, key);
    if (!text && section.textKeys) {
      refuseKeyNotText(entry.first, section, refuse);
      continue;
    }
    // `text` is tested first because a failed keyText leaves the previous entry's text in `key`,
    // which could match a row again.
    const auto row =
        std::find_if(keys.begin(), keys.end(), [&](const Key& k) { return text && k.name == key; });
    if (row != keys.end()) {
      row->read(entry.second);
      continue;
    }
    const std::string name(section.name);
    // Tested before `strict`, so an unsupported key is refused even where unknown keys are
    // skipped.
    if (text && std::find(section.unsupported.begin(), section.unsupported.end(), key) !=
                    section.unsupported.end()) {
      refuse(AtLine(entry.first.Mark(), name + ": " + key + " is not supported by corvid"));
    } else if (section.strict) {
      refuse(AtLine(entry.first.Mark(),
                    "unknown key " +
                        (text ? utils::Quote(key) : (entry.first.IsMap() ? "!!map" : "!!seq")) +
                        " in " + (name.empty() ? "the file" : name)));
    }
  }
}

}  // namespace corvid::yaml
