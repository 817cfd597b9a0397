// Request bodies, read on demand by the handler: by length or in the chunked coding, into the
// handler's string in one pass (each byte copied once from the read buffer), or dropped.
#include "service/request_body.h"

#include <algorithm>
#include <cerrno>

#include "service/metrics.h"
#include "service/text.h"

namespace service {
namespace {

// Unread request body that is discarded after the handler to keep the connection; beyond
// it the connection is closed instead.
constexpr std::uint64_t kMaxDiscardedBody = 256 * 1024;
// Room made for one read of a body.
constexpr std::size_t kBodyReadSize = 16 * 1024;

}  // namespace

ConnectionRequest::ConnectionRequest(Connection& connection, RequestHead& parsed)
    : connection_(connection), framing_(parsed.framing), remaining_(parsed.contentLength),
      expectContinue_(parsed.expectContinue), closeRequested_(parsed.closeRequested),
      keepAliveRequested_(parsed.keepAliveRequested) {
  method = std::move(parsed.method);
  target = std::move(parsed.target);
  path = std::move(parsed.path);
  rawQuery = std::move(parsed.rawQuery);
  versionMajor = parsed.versionMajor;
  versionMinor = parsed.versionMinor;
  headers = std::move(parsed.headers);
  remoteAddress = connection.remoteAddress();
  bodyDone_ = framing_ == BodyFraming::None;
}

bool ConnectionRequest::http11() const { return atLeastHttp11(versionMajor, versionMinor); }

bool ConnectionRequest::clientKeepsAlive() const {
  return !closeRequested_ && (http11() || keepAliveRequested_);
}

BodyRead ConnectionRequest::readBody(std::string& out, std::size_t limit) {
  out.clear();
  // A body dropped to keep the connection is gone; reading it again is a failure.
  if (broken_ || discarded_) return BodyRead::Failed;
  if (bodyDone_) return BodyRead::Complete;
  if (framing_ == BodyFraming::Length) {
    if (remaining_ > limit) {
      broken_ = true;  // the client may still be sending it: the connection cannot be reused
      return BodyRead::TooLarge;
    }
    out.reserve(static_cast<std::size_t>(remaining_));
  }
  sendContinue();
  const BodyRead result = readInto(&out, limit);
  if (result != BodyRead::Complete) broken_ = true;
  return result;
}

bool ConnectionRequest::discardRestOfBody() {
  if (broken_) return false;
  if (bodyDone_) return true;
  // The client holds the body back until it hears "100 Continue", which it never will.
  if (expectContinue_ && http11() && !continueSent_) return false;
  if (framing_ == BodyFraming::Length && remaining_ > kMaxDiscardedBody) return false;
  discarded_ = true;
  const bool read = readInto(nullptr, kMaxDiscardedBody) == BodyRead::Complete;
  if (!read) broken_ = true;
  return read;
}

void ConnectionRequest::sendContinue() {
  if (!expectContinue_ || !http11() || continueSent_ || responseStarted_) return;
  continueSent_ = true;
  connection_.send("HTTP/1.1 100 Continue\r\n\r\n");
}

bool ConnectionRequest::readMore() {
  const metrics::ConnectionGauge::Scope reading(connection_.gauge(), metrics::ConnectionState::ReadingBody);
  for (;;) {
    const ssize_t n = connection_.input().fill(connection_.fd(), kBodyReadSize);
    if (n > 0) return true;
    if (n == 0 || errno != EAGAIN || !connection_.waitForInput()) return false;
  }
}

// Reads the body to its end, into `out` or (nullptr) nowhere; more than `limit` body bytes,
// read or announced by a chunk size, give TooLarge.
BodyRead ConnectionRequest::readInto(std::string* out, std::uint64_t limit) {
  InputBuffer& input = connection_.input();
  if (framing_ == BodyFraming::Length) {
    while (remaining_ > 0) {
      if (input.empty() && !readMore()) return BodyRead::Failed;
      const std::string_view available = input.data();
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, available.size()));
      if (out != nullptr) out->append(available.data(), take);
      input.consume(take);
      remaining_ -= take;
    }
    bodyDone_ = true;
    return BodyRead::Complete;
  }
  const std::uint64_t start = decoder_.bodyBytes();
  for (;;) {
    std::size_t consumed = 0;
    const ChunkedDecoder::Status status = decoder_.decode(input.data(), consumed, out);
    input.consume(consumed);
    if (status == ChunkedDecoder::Status::Malformed) return BodyRead::Failed;
    if (decoder_.announcedBytes() - start > limit) return BodyRead::TooLarge;
    if (status == ChunkedDecoder::Status::Done) {
      bodyDone_ = true;
      return BodyRead::Complete;
    }
    if (!readMore()) return BodyRead::Failed;
  }
}

}  // namespace service
