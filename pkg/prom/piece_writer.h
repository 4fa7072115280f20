#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace corvid::prom {

// Where the encoders put their bytes: one buffer, handed on whenever it holds
// a piece, so that an answer of any size passes through a bounded buffer.
class PieceWriter {
 public:
  // Takes a piece; false when it cannot, which stops the encoding.
  using Flush = std::function<bool(std::string_view)>;

  PieceWriter(size_t piece, Flush flush) : piece_(piece), flush_(std::move(flush)) {
    // Room for a piece and the record that crosses its end, so that appending
    // rarely moves the buffer.
    if (piece_ < kUnbounded) buf_.reserve(piece_ + piece_ / 4);
  }

  // A writer that hands everything on once, at Finish.
  static constexpr size_t kUnbounded = static_cast<size_t>(-1);

  std::string& Buffer() { return buf_; }
  // Hands the buffer on once it holds a piece; false when that failed.
  bool Spill() { return buf_.size() < piece_ || flush(); }
  // Hands on what is left; false when that failed.
  bool Finish() { return buf_.empty() || flush(); }

 private:
  bool flush() {
    const bool ok = flush_(buf_);
    buf_.clear();
    return ok;
  }

  size_t piece_;
  Flush flush_;
  std::string buf_;
};

}  // namespace corvid::prom
