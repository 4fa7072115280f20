#pragma once

#include <string>

#include "pkg/prom/families.h"

namespace corvid::prom {

// Appends `families` in the text exposition format 0.0.4: per family a HELP
// line, a TYPE line and one line per sample.
void EncodeText(const Families& families, std::string& out);

}  // namespace corvid::prom
