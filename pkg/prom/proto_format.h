#pragma once

#include <string>

#include "pkg/prom/families.h"
#include "pkg/prom/piece_writer.h"

namespace corvid::prom {

// Appends `families` as length-delimited io.prometheus.client.MetricFamily
// messages: each one a varint byte count followed by the message, byte for
// byte what libprotobuf would serialize.
void EncodeDelimited(const Families& families, std::string& out);
// The same, piece by piece through `out`; false when `out` failed.
bool EncodeDelimited(const Families& families, PieceWriter& out);

// Appends each family in the protocol-buffer text format.
void EncodeProtoText(const Families& families, std::string& out);
// The same, family by family through `out`; false when `out` failed.
bool EncodeProtoText(const Families& families, PieceWriter& out);

// Appends each family in the one-line protocol-buffer text format, followed
// by a line feed.
void EncodeProtoCompactText(const Families& families, std::string& out);
// The same, family by family through `out`; false when `out` failed.
bool EncodeProtoCompactText(const Families& families, PieceWriter& out);

}  // namespace corvid::prom
