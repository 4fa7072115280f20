#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/prom/http/compress.h"

namespace corvid::prom::http {

// Runs a compressor, and the output behind it, on a thread of its own, so
// that the encoder goes on with the next piece while the last one is
// compressed and sent. Two pieces at most wait between them, so memory stays
// bounded, and a stream of one piece never starts the thread. Should the
// thread not start, the compressor is called directly.
class PipedCompressor final : public Compressor {
 public:
  explicit PipedCompressor(std::unique_ptr<Compressor> inner) : inner_(std::move(inner)) {}
  // Stops the thread. Without a Finish before, the stream is left unended,
  // so that the client cannot take a cut answer for a whole one.
  ~PipedCompressor() override;

  utils::Error Write(std::string_view in) override;
  utils::Error Finish() override;

 private:
  static constexpr std::size_t kWaiting = 2;

  // Takes pieces off the queue until it is finished or abandoned.
  void run();
  // Starts the thread; false when it cannot be started.
  bool start();

  std::unique_ptr<Compressor> inner_;
  std::size_t writes_ = 0;
  bool direct_ = false;  // no thread: every call goes straight to `inner_`

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;  // emptied pieces, kept for their room
  bool finishing_ = false;
  bool abandoned_ = false;
  bool ended_ = false;  // the thread has stopped taking pieces
  utils::Error err_;    // the first error of `inner_`
  std::thread thread_;
};

}  // namespace corvid::prom::http
