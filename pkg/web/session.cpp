#include "pkg/web/session.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/web/read_budget.h"
#include "pkg/web/read_request.h"
#include "pkg/web/send_answer.h"
#include "pkg/web/socket_wait.h"
#include "pkg/web/timed_stream.h"
#include "pkg/web/tls_stream.h"

namespace corvid::web {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr std::string_view kBadRequest = "400 Bad Request";
constexpr std::string_view kHeaderTooLarge = "431 Request Header Fields Too Large";
constexpr std::string_view kUnavailable = "503 Service Unavailable";

// A header read that ended this way ends the connection without an answer:
// the client left, or took too long.
bool quietHeaderEnd(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::timed_out;
}

// The same for a body read.
bool quietBodyEnd(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::error::timed_out;
}

// One connection's requests, read, handled and answered in turn, in the
// shape of Beast's synchronous server: read gives a Request, the handler
// turns it into an answer knowing nothing of the stream, write sends it, and
// every early end goes through fail.
template <typename Stream>
class Session {
 public:
  Session(Stream& stream, int fd, const SessionContext& ctx)
      : stream_(stream), fd_(fd), ctx_(ctx), peer_(PeerAddress(fd)), buffer_(ctx.budget) {}

  void Run() {
    stream_.SetWriteTimeout(ctx_.limits.writeTimeout);
    stream_.SetStallWatch(ctx_.limits.stallAfter,
                          [this](bool stalled) { ctx_.conns.Stalled(fd_, stalled); });
    // Nothing a client sends may end the process: whatever escapes a request
    // ends this connection only.
    try {
      if (!serveOne()) return;
      while (awaitRequest() && serveOne()) {
      }
    } catch (const std::exception& e) {
      ended(e.what());
    } catch (...) {
      ended("unknown exception");
    }
  }

 private:
  // One request and its answer; false when the connection ends.
  bool serveOne() {
    // The first request's header is due from the connection's start; a
    // later one's from its first byte (awaitRequest). The whole request,
    // body and all, is due by its own deadline from the same start.
    requestBy_ = After(ctx_.limits.requestTimeout);
    stream_.SetReadDeadline(std::min(After(ctx_.limits.readHeaderTimeout), requestBy_));
    stream_.SetWriteDeadline(requestBy_);  // for a 100 Continue
    RequestParser parser;
    LimitRequest(parser);
    Request req;
    req.remoteAddr = peer_;
    if (std::string_view refusal; !read(parser, req, refusal)) return fail(refusal);
    ResponseWriter w;
    ctx_.handler(req, w);
    return write(parser.get(), req, w);
  }

  // Waits for the first byte of the next request on a kept-alive
  // connection, within the idle time-out.
  bool awaitRequest() {
    if (buffer_.size() != 0 || stream_.Pending()) return true;
    return WaitReady(fd_, POLLIN, After(ctx_.limits.idleTimeout));
  }

  // Reads a request into `req` and marks the connection active. False when
  // the connection ends instead, with `refusal` the status to answer first
  // (empty for none).
  bool read(RequestParser& parser, Request& req, std::string_view& refusal) {
    boost::system::error_code ec;
    if (!ReadHeader(stream_, buffer_, parser, ec)) {
      refusal = kHeaderTooLarge;
      return false;
    }
    if (ec) {
      if (!quietHeaderEnd(ec)) refusal = headerRefusal(ec);
      return false;
    }
    if (!ctx_.conns.SetState(fd_, Connections::State::Active)) return false;
    if (!parser.is_done() && !discardBody(parser, ec)) {
      if (!quietBodyEnd(ec)) refusal = buffer_.Refused() ? kUnavailable : kBadRequest;
      return false;
    }
    // What a large header took from the shared budget goes back before the
    // answer, which may take long.
    buffer_.Release();
    if (!ToRequest(parser.get(), req)) {
      refusal = kBadRequest;
      return false;
    }
    return true;
  }

  // The status a header read that failed with `ec` is answered with.
  std::string_view headerRefusal(const boost::system::error_code& ec) const {
    if (ec == http::error::header_limit) return kHeaderTooLarge;
    // The buffers of all connections are at their bound: not this request's fault.
    if (buffer_.Refused()) return kUnavailable;
    return kBadRequest;
  }

  // Reads the body, within the header time-out again and the request's
  // deadline, and drops it.
  bool discardBody(RequestParser& parser, boost::system::error_code& ec) {
    if (boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      SendRaw(stream_, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (!scratch_) scratch_ = std::make_unique<char[]>(kDiscardChunk);
    stream_.SetReadDeadline(std::min(After(ctx_.limits.readHeaderTimeout), requestBy_));
    DiscardBody(stream_, buffer_, parser, scratch_.get(), ec);
    return !ec;
  }

  // Sends the answer `w` holds and marks the connection idle; false when the
  // connection ends with the answer.
  bool write(const RequestParser::value_type& msg, const Request& req, ResponseWriter& w) {
    bool keepAlive = msg.keep_alive();
    const Answer<Stream> answer{stream_, msg.version(), req.method == "HEAD"};
    stream_.SetWriteDeadline(After(ctx_.limits.answerTimeout));
    if (!SendAnswer(answer, w, keepAlive)) {
      abort();
      return false;
    }
    if (!keepAlive) return false;
    return ctx_.conns.SetState(fd_, Connections::State::Idle);
  }

  // Resets the connection once it is closed, for an answer cut short: what
  // the socket still holds of it is dropped instead of sent to a client that
  // took too long, and the client sees the cut at once.
  void abort() const {
    const linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }

  // Tells why the connection ended on an exception.
  void ended(std::string_view what) const {
    if (!ctx_.limits.debug) return;
    try {
      ctx_.limits.debug("connection ended by an error: " + std::string(what));
    } catch (...) {
      // Telling failed as well; the connection ends all the same.
    }
  }

  // Ends the connection, answering with `status` first unless it is empty.
  bool fail(std::string_view status) {
    stream_.SetWriteDeadline(After(ctx_.limits.answerTimeout));
    if (!status.empty()) SendStatusOnly(stream_, status);
    return false;
  }

  Stream& stream_;
  const int fd_;
  const SessionContext& ctx_;
  const std::string peer_;  // the client's address, for every request
  Clock::time_point requestBy_ = Clock::time_point::max();  // the whole request's deadline
  BudgetedBuffer buffer_;
  std::unique_ptr<char[]> scratch_;  // where bodies are dropped, made on the first
};

}  // namespace

void ServePlain(int fd, const SessionContext& ctx) {
  TimedStream stream(fd);
  Session<TimedStream>(stream, fd, ctx).Run();
}

void ServeTls(asio::ssl::context& tls, int fd, const SessionContext& ctx) {
  TlsStream stream(tls.native_handle(), fd);
  if (!stream.Ready()) return;
  stream.SetWriteTimeout(ctx.limits.writeTimeout);
  if (!stream.Handshake(
          std::min(After(ctx.limits.readHeaderTimeout), After(ctx.limits.requestTimeout)))) {
    return;
  }
  Session<TlsStream>(stream, fd, ctx).Run();
  stream.Close();
}

}  // namespace corvid::web
