#pragma once

// The memory connections hold while they read a request, under one bound for
// all of them: each connection reads its request line, header and body
// through a buffer that may hold a small allowance of its own and takes
// anything beyond it from a budget shared by every connection. A client that
// sends a large header slowly therefore holds memory the others cannot take,
// and a crowd of them is refused before the process grows.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <mutex>

namespace corvid::web {

// Bytes every connection may buffer without asking the budget: more than the
// header of any scrape, basic authentication included.
inline constexpr std::size_t kReadAllowance = 8 * 1024;

// The bytes all connections together may buffer beyond their allowance.
// Safe for concurrent use.
class ReadBudget {
 public:
  // `bytes` zero: no bound.
  explicit ReadBudget(std::size_t bytes) : total_(bytes) {}

  // Takes `n` bytes; false (and nothing taken) when fewer are left.
  bool Take(std::size_t n);
  // Gives back `n` bytes taken before.
  void Give(std::size_t n);
  // Bytes taken now.
  std::size_t Taken();

 private:
  const std::size_t total_;
  std::mutex mu_;
  std::size_t taken_ = 0;
};

// A DynamicBuffer for Beast's reads whose capacity beyond kReadAllowance is
// taken from a ReadBudget before it is allocated. When the budget has no room
// its prepare() throws std::length_error, which Beast's reads report as
// http::error::buffer_overflow, and Refused() tells it apart from a buffer
// that reached its own maximum.
class BudgetedBuffer {
 public:
  using const_buffers_type = boost::beast::flat_buffer::const_buffers_type;
  using mutable_buffers_type = boost::beast::flat_buffer::mutable_buffers_type;

  // The most a request's buffer may hold: the header's limit and one read.
  static constexpr std::size_t kMaxSize = (1 << 20) + 64 * 1024;

  explicit BudgetedBuffer(ReadBudget& budget) : budget_(budget) { inner_.max_size(kReadAllowance); }
  ~BudgetedBuffer() { budget_.Give(held_); }
  BudgetedBuffer(const BudgetedBuffer&) = delete;
  BudgetedBuffer& operator=(const BudgetedBuffer&) = delete;

  std::size_t size() const { return inner_.size(); }
  std::size_t max_size() const { return kMaxSize; }
  std::size_t capacity() const { return inner_.capacity(); }
  const_buffers_type data() const { return inner_.data(); }
  const_buffers_type cdata() const { return inner_.cdata(); }
  mutable_buffers_type data() { return inner_.data(); }
  mutable_buffers_type prepare(std::size_t n);
  void commit(std::size_t n) { inner_.commit(n); }
  void consume(std::size_t n) { inner_.consume(n); }

  // Whether the last prepare() failed for want of budget.
  bool Refused() const { return refused_; }
  // Shrinks the buffer to what it holds (at least the allowance) and gives
  // the budget back what it no longer needs; for the end of a request.
  void Release();
  // Bytes taken from the budget now.
  std::size_t Held() const { return held_; }

 private:
  ReadBudget& budget_;
  boost::beast::flat_buffer inner_;
  std::size_t held_ = 0;  // taken from the budget: the inner maximum less the allowance
  bool refused_ = false;
};

}  // namespace corvid::web
