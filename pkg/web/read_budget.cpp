#include "pkg/web/read_budget.h"

#include <algorithm>
#include <stdexcept>

namespace corvid::web {

bool ReadBudget::Take(std::size_t n) {
  std::lock_guard lock(mu_);
  if (total_ != 0 && n > total_ - taken_) return false;
  taken_ += n;
  return true;
}

void ReadBudget::Give(std::size_t n) {
  std::lock_guard lock(mu_);
  taken_ -= std::min(n, taken_);
}

std::size_t ReadBudget::Taken() {
  std::lock_guard lock(mu_);
  return taken_;
}

BudgetedBuffer::mutable_buffers_type BudgetedBuffer::prepare(std::size_t n) {
  const std::size_t need = size() + n;
  if (need > kMaxSize) throw std::length_error("request buffer overflow");
  const std::size_t limit = kReadAllowance + held_;
  if (need > limit) {
    // Twice as much each time, so that a large header asks the budget a few
    // times only.
    const std::size_t grown = std::min(kMaxSize, std::max(need, 2 * limit));
    if (!budget_.Take(grown - limit)) {
      refused_ = true;
      throw std::length_error("request buffers over their budget");
    }
    held_ += grown - limit;
    inner_.max_size(grown);
  }
  refused_ = false;
  return inner_.prepare(n);
}

void BudgetedBuffer::Release() {
  if (held_ == 0) return;
  inner_.shrink_to_fit();
  const std::size_t keep =
      inner_.capacity() > kReadAllowance ? inner_.capacity() - kReadAllowance : 0;
  if (keep >= held_) return;  // the copy could not be made: keep what it holds
  budget_.Give(held_ - keep);
  held_ = keep;
  inner_.max_size(kReadAllowance + held_);
}

}  // namespace corvid::web
