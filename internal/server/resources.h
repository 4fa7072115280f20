#pragma once

// What the process may hold, decided in one place: how the allocator keeps
// and gives back memory, and how many descriptors it may open. The web
// server is told the outcome as a number and a hook and decides none of it.

#include <cstddef>

#include "internal/exporter/config.h"
#include "pkg/web/limits.h"

namespace corvid::server {

// Tunes the allocator for scrapes that build buffers of a few MiB on many
// connection threads. Call before any other thread starts.
void SetAllocatorPolicy();

// Hands back to the system what a burst of requests freed; the web server's
// hook for the end of a burst.
void GiveBackFreedMemory();

// Raises the soft limit of open descriptors to the hard limit and gives the
// soft limit in force afterwards.
std::size_t RaiseFileLimit();

// The web server's connection bounds: the time limits of the configuration,
// as many connections as the open-files limit (raised first) allows, the
// log lines it writes and the hook for the end of a burst. Logs the limit.
web::Limits ConnectionLimits(const exporter::WebConfig& bounds);

}  // namespace corvid::server
