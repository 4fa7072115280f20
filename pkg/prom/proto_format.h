#pragma once

#include <string>

#include "pkg/prom/families.h"

namespace corvid::prom {

// Appends `families` as length-delimited io.prometheus.client.MetricFamily
// messages: each one a varint byte count followed by the message, byte for
// byte what libprotobuf would serialize.
void EncodeDelimited(const Families& families, std::string& out);

// Appends each family in the protocol-buffer text format.
void EncodeProtoText(const Families& families, std::string& out);

// Appends each family in the one-line protocol-buffer text format, followed
// by a line feed.
void EncodeProtoCompactText(const Families& families, std::string& out);

}  // namespace corvid::prom
