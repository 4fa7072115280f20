#include "pkg/prom/http/piped_compressor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/codecs.h"

namespace corvid::prom::http {
namespace {

// Records what reaches it, and on which thread; refuses from the piece
// numbered `failAt` on (counted from 0).
struct Recorder {
  std::mutex mu;
  std::vector<std::string> pieces;
  std::vector<std::thread::id> threads;
  int finished = 0;
  int failAt = -1;
};

class RecordingCompressor final : public Compressor {
 public:
  explicit RecordingCompressor(Recorder& r) : r_(r) {}
  utils::Error Write(std::string_view in) override {
    std::lock_guard lock(r_.mu);
    if (r_.failAt >= 0 && static_cast<int>(r_.pieces.size()) >= r_.failAt) {
      return utils::Error("the client is gone");
    }
    r_.pieces.emplace_back(in);
    r_.threads.push_back(std::this_thread::get_id());
    return {};
  }
  utils::Error Finish() override {
    std::lock_guard lock(r_.mu);
    ++r_.finished;
    return {};
  }

 private:
  Recorder& r_;
};

std::string Piece(int i) { return "piece " + std::to_string(i) + std::string(1000, 'x'); }

TEST(PipedCompressor, PassesEveryPieceOnInOrderAndEndsOnce) {
  for (int count : {0, 1, 2, 50}) {
    SCOPED_TRACE(count);
    Recorder r;
    {
      PipedCompressor pipe(std::make_unique<RecordingCompressor>(r));
      for (int i = 0; i < count; ++i) ASSERT_FALSE(pipe.Write(Piece(i)));
      ASSERT_FALSE(pipe.Finish());
    }
    ASSERT_EQ(r.pieces.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(r.pieces[i], Piece(i));
    EXPECT_EQ(r.finished, 1);
    // The first piece is compressed by the caller; the rest beside it.
    for (int i = 1; i < count; ++i) EXPECT_NE(r.threads[i], std::this_thread::get_id());
  }
}

// Once the output refuses, the writer says so and the stream is not ended,
// so that a cut answer is never sent as a whole one.
TEST(PipedCompressor, AnOutputThatRefusesStopsTheWriterWithoutAnEnd) {
  Recorder r;
  r.failAt = 3;
  PipedCompressor pipe(std::make_unique<RecordingCompressor>(r));
  utils::Error err;
  int written = 0;
  while (!err && written < 1000) {
    err = pipe.Write(Piece(written));
    ++written;
  }
  ASSERT_TRUE(err) << "the refusal never reached the writer";
  EXPECT_NE(err.Message().find("the client is gone"), std::string::npos);
  EXPECT_TRUE(pipe.Finish());
  EXPECT_EQ(r.pieces.size(), 3u);
  EXPECT_EQ(r.finished, 0);
}

// An encoder that gives up leaves the pipe unfinished: it stops without
// ending the stream, also while pieces still wait.
TEST(PipedCompressor, DroppedUnfinishedItNeverEndsTheStream) {
  Recorder r;
  {
    PipedCompressor pipe(std::make_unique<RecordingCompressor>(r));
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(pipe.Write(Piece(i)));
  }
  EXPECT_LE(r.pieces.size(), 20u);
  EXPECT_EQ(r.finished, 0);
}

// Through a real compressor the pieces make one whole stream.
TEST(PipedCompressor, MakesOneWholeStreamThroughEachCoding) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "lxc_mem_usage{name=\"c" + std::to_string(i) + "\"} 1\n";
  for (Compression c : {Compression::Gzip, Compression::Zstd}) {
    std::string body;
    PipedCompressor pipe(NewCompressor(c, [&body](std::string_view piece) {
      body.append(piece);
      return true;
    }));
    for (size_t at = 0; at < text.size(); at += 4096) {
      ASSERT_FALSE(pipe.Write(std::string_view(text).substr(at, 4096)));
    }
    ASSERT_FALSE(pipe.Finish());
    std::string decoded;
    EXPECT_TRUE(c == Compression::Gzip ? testing_support::Gunzip(body, decoded)
                                       : testing_support::Unzstd(body, decoded));
    EXPECT_EQ(decoded, text);
  }
}

}  // namespace
}  // namespace corvid::prom::http
