// The shared budget of request buffers: what a buffer takes beyond its own
// allowance, and that every byte taken comes back.

#include "pkg/web/read_budget.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <stdexcept>

namespace corvid::web {
namespace {

// Fills `buffer` with `n` bytes as Beast's reads do: prepare, then commit.
void Fill(BudgetedBuffer& buffer, std::size_t n) {
  const auto space = buffer.prepare(n);
  EXPECT_EQ(boost::asio::buffer_size(space), n);
  buffer.commit(n);
}

TEST(ReadBudget, TakesWhatIsLeftOnly) {
  ReadBudget budget(100);
  EXPECT_TRUE(budget.Take(60));
  EXPECT_FALSE(budget.Take(41));
  EXPECT_TRUE(budget.Take(40));
  EXPECT_FALSE(budget.Take(1));
  budget.Give(60);
  EXPECT_EQ(budget.Taken(), 40u);
  ReadBudget none(0);
  EXPECT_TRUE(none.Take(std::size_t(1) << 40)) << "zero: no bound";
}

TEST(BudgetedBuffer, TakesBeyondTheAllowanceAndGivesItAllBack) {
  ReadBudget budget(64 * 1024);
  {
    BudgetedBuffer buffer(budget);
    Fill(buffer, kReadAllowance);
    EXPECT_EQ(budget.Taken(), 0u) << "the allowance is the buffer's own";
    Fill(buffer, 1);
    EXPECT_GT(budget.Taken(), 0u);
    EXPECT_EQ(budget.Taken(), buffer.Held());
    EXPECT_LE(buffer.capacity(), kReadAllowance + buffer.Held()) << "no more than it took";

    buffer.consume(buffer.size());
    buffer.Release();
    EXPECT_EQ(budget.Taken(), 0u) << "an emptied buffer keeps nothing of the budget";
    Fill(buffer, 3 * kReadAllowance);
    EXPECT_GT(budget.Taken(), 0u);
  }
  EXPECT_EQ(budget.Taken(), 0u) << "a buffer destroyed with data in it gives back all";
}

TEST(BudgetedBuffer, RefusesWhenTheBudgetIsSpent) {
  ReadBudget budget(24 * 1024);
  BudgetedBuffer first(budget), second(budget);
  Fill(first, 30 * 1024);  // 22 KiB of it from the budget
  EXPECT_FALSE(first.Refused());
  Fill(second, kReadAllowance);
  EXPECT_THROW(second.prepare(kReadAllowance), std::length_error);
  EXPECT_TRUE(second.Refused()) << "for want of budget";
  EXPECT_EQ(second.size(), kReadAllowance) << "what it holds is kept";

  // Past its own maximum a buffer overflows whatever the budget: not refused.
  ReadBudget unbounded(0);
  BudgetedBuffer large(unbounded);
  EXPECT_THROW(large.prepare(BudgetedBuffer::kMaxSize + 1), std::length_error);
  EXPECT_FALSE(large.Refused());
}

}  // namespace
}  // namespace corvid::web
