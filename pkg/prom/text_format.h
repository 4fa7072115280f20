#pragma once

#include <string>

#include "pkg/prom/families.h"
#include "pkg/prom/piece_writer.h"

namespace corvid::prom {

// Appends `families` in the text exposition format 0.0.4: per family a HELP
// line, a TYPE line and one line per sample.
void EncodeText(const Families& families, std::string& out);
// The same, piece by piece through `out`; false when `out` failed.
bool EncodeText(const Families& families, PieceWriter& out);

}  // namespace corvid::prom
