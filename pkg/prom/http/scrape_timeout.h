#pragma once

// How long a scrape may take: Prometheus announces in a request header how
// long it waits for the answer.

#include <chrono>
#include <string_view>

#include "pkg/utils/deadline.h"

namespace corvid::prom::http {

// The request header that carries the scraper's timeout, in seconds.
inline constexpr std::string_view kScrapeTimeoutHeader = "X-Prometheus-Scrape-Timeout-Seconds";
// A scrape's time when the header is missing or unusable.
inline constexpr std::chrono::seconds kDefaultScrapeTimeout{30};
// The most of the announced time kept back for encoding and sending the
// answer, so that it arrives before the scraper gives up.
inline constexpr std::chrono::milliseconds kScrapeMargin{500};

// The deadline of a scrape that arrived at `now` with the header value
// `timeout`: a positive, finite number of seconds less a margin (a tenth of
// it, at most kScrapeMargin); kDefaultScrapeTimeout from `now` when the value
// is empty or not such a number.
utils::Deadline ScrapeDeadline(std::string_view timeout, utils::Clock::time_point now);

}  // namespace corvid::prom::http
