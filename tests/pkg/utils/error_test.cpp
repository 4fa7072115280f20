#include "pkg/utils/error.h"

#include <gtest/gtest.h>

namespace corvid::utils {
namespace {

// Which codes an error of each code answers Is for: a gone container is a
// thing not found as well, and nothing else is anything but itself.
TEST(Error, IsHoldsForItsOwnCodeAndAGoneContainerIsAlsoNotFound) {
  struct Case {
    ErrorCode code;
    ErrorCode asked;
    bool is;
  } cases[] = {
      {ErrorCode::kNotFound, ErrorCode::kNotFound, true},
      {ErrorCode::kNotFound, ErrorCode::kContainerGone, false},
      {ErrorCode::kContainerGone, ErrorCode::kContainerGone, true},
      {ErrorCode::kContainerGone, ErrorCode::kNotFound, true},
      {ErrorCode::kContainerGone, ErrorCode::kFailed, false},
      {ErrorCode::kFailed, ErrorCode::kNotFound, false},
      {ErrorCode::kDeadlineExceeded, ErrorCode::kNotFound, false},
  };
  for (const Case& c : cases) {
    const Error err(c.code, "x");
    EXPECT_EQ(err.Is(c.asked), c.is)
        << static_cast<int>(c.code) << " " << static_cast<int>(c.asked);
    EXPECT_EQ(err.Wrap("y: ").Is(c.asked), c.is);
  }
  EXPECT_FALSE(Error().Is(ErrorCode::kContainerGone));
  EXPECT_FALSE(Error().Is(ErrorCode::kNotFound));
}

}  // namespace
}  // namespace corvid::utils
