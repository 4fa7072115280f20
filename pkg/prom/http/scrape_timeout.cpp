#include "pkg/prom/http/scrape_timeout.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "pkg/utils/ascii.h"

namespace corvid::prom::http {
namespace {

// Longer announced times are taken as this, which keeps the arithmetic in
// range; no scraper waits a day.
constexpr double kMaxSeconds = 24 * 60 * 60;

// The header's number of seconds, or a non-positive value when unusable.
double parseSeconds(std::string_view text) {
  text = utils::TrimBlank(text);
  double seconds = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, seconds, std::chars_format::fixed);
  if (ec != std::errc() || ptr != end || !std::isfinite(seconds)) return 0;
  return seconds;
}

}  // namespace

utils::Deadline ScrapeDeadline(std::string_view timeout, utils::Clock::time_point now) {
  const double seconds = parseSeconds(timeout);
  if (!(seconds > 0)) return now + kDefaultScrapeTimeout;
  const std::chrono::duration<double> announced(std::min(seconds, kMaxSeconds));
  const auto given = std::chrono::duration_cast<utils::Clock::duration>(announced);
  const auto margin =
      std::min<utils::Clock::duration>(given / 10, std::chrono::milliseconds(kScrapeMargin));
  return now + (given - margin);
}

}  // namespace corvid::prom::http
