#pragma once

// The type of a YAML scalar, resolved from its tag or, without one, from its
// text by the YAML 1.1 rules: null, the many spellings of booleans, integers
// with base prefixes and underscores, floats, and text for everything else.

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>

namespace corvid::config {

enum class ScalarKind { Null, Bool, Int, Uint, Float, Str, Other };

// A scalar with the type that its text or its tag gives it.
struct ResolvedScalar {
  ScalarKind kind = ScalarKind::Str;
  std::string tag;  // short form for messages: "!!int", or a custom tag
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
};

ResolvedScalar ResolveScalar(const YAML::Node& node);

// The scalar as a 64-bit integer, which integer and duration fields share: a
// floating-point number is cut toward zero. False when it is no number or
// does not fit.
bool NumberValue(const ResolvedScalar& r, std::int64_t& value);

}  // namespace corvid::config
