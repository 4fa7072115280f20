#include "pkg/prom/http/piped_compressor.h"

#include <exception>
#include <system_error>
#include <utility>

namespace corvid::prom::http {
namespace {

// What `call` gives, or its exception as an error: nothing may leave the
// thread by an exception, which would end the process.
template <typename Call>
utils::Error guarded(Call call) {
  try {
    return call();
  } catch (const std::exception& e) {
    return utils::Error(e.what());
  }
}

}  // namespace

PipedCompressor::~PipedCompressor() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    abandoned_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool PipedCompressor::start() {
  try {
    thread_ = std::thread([this] { run(); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

utils::Error PipedCompressor::Write(std::string_view in) {
  // The first piece goes straight through: an answer that ends with it is
  // not worth a thread.
  if (direct_ || writes_++ == 0) return inner_->Write(in);
  if (!thread_.joinable() && !start()) {
    direct_ = true;
    return inner_->Write(in);
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return queue_.size() < kWaiting || ended_; });
  if (ended_) return err_;
  std::string piece;
  if (!spare_.empty()) {
    piece = std::move(spare_.back());
    spare_.pop_back();
  }
  piece.assign(in);
  queue_.push_back(std::move(piece));
  cv_.notify_all();
  return {};
}

utils::Error PipedCompressor::Finish() {
  if (!thread_.joinable()) return inner_->Finish();
  {
    std::lock_guard lock(mu_);
    finishing_ = true;
  }
  cv_.notify_all();
  thread_.join();
  return err_;
}

void PipedCompressor::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return !queue_.empty() || finishing_ || abandoned_; });
    if (abandoned_) break;
    if (queue_.empty()) {
      lock.unlock();
      utils::Error err = guarded([&] { return inner_->Finish(); });
      lock.lock();
      err_ = std::move(err);
      break;
    }
    std::string piece = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    utils::Error err = guarded([&] { return inner_->Write(piece); });
    lock.lock();
    piece.clear();
    spare_.push_back(std::move(piece));
    cv_.notify_all();  // room in the queue
    if (err) {
      err_ = std::move(err);
      break;
    }
  }
  ended_ = true;
  cv_.notify_all();
}

}  // namespace corvid::prom::http
