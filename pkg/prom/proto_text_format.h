#pragma once

// The protocol-buffer text format of a MetricFamily message, written here:
// libprotobuf's printer would pull the whole library into the binary.

#include <string>

#include "pkg/prom/families.h"
#include "pkg/prom/piece_writer.h"

namespace corvid::prom {

// Writes `family` as the io.prometheus.client.MetricFamily message it
// encodes, byte for byte as libprotobuf's TextFormat::Printer prints it: one
// field a line, two spaces a level, or in its single-line mode (which leaves
// a space after the last field) when `singleLine`. Hands pieces on between
// metrics; the family's last bytes stay in the buffer. False when `out`
// failed.
bool PrintProtoText(const FamilyView& family, bool singleLine, PieceWriter& out);

// Appends `value` as the printer writes a double: "inf", "-inf", "nan", or
// the shorter of 15 and 17 significant digits that reads back exactly.
void AppendProtoTextDouble(double value, std::string& out);

// Appends `bytes` as the printer escapes a string: \n \r \t \" \' \\ and
// three octal digits for every other byte outside printable ASCII.
void AppendProtoTextEscaped(std::string_view bytes, std::string& out);

}  // namespace corvid::prom
