#pragma once

#include <string_view>

namespace corvid::web {

// The Date header's value for now, "Tue, 15 Dec 2026 19:00:00 GMT". Computed
// at most once a second per thread; valid until the thread's next call.
std::string_view HttpDate();

}  // namespace corvid::web
