// Request bodies, read on demand by the handler: by length or in the chunked coding, into the
// handler's string in one pass (each byte copied once from the read buffer), or dropped.
#include "service/connection_request.h"

#include <algorithm>
#include <cerrno>

#include "core/suspension.h"
#include "core/text.h"
#include "metrics/metrics.h"

namespace service {
namespace {

// Unread request body that is discarded after the handler to keep the connection; beyond
// it the connection is closed instead.
constexpr std::uint64_t kMaxDiscardedBody = 256 * 1024;
// Room made for one read of a body.
constexpr std::size_t kBodyReadSize = 16 * 1024;
// Body bytes received before the whole announced length is reserved: a large body is then
// copied into place once, and an upload that stalls early holds only what it sent.
constexpr std::size_t kReserveAfter = 64 * 1024;
// Body bytes read before the loop serves its other connections: a client that sends faster
// than the loop copies would otherwise hold the loop for its whole body.
constexpr std::size_t kBodyBytesPerTurn = 64 * 1024;

}  // namespace

ConnectionRequest::ConnectionRequest(Connection& connection, RequestHead& parsed)
    : connection_(connection),
      framing_(parsed.framing),
      remaining_(parsed.contentLength),
      expectContinue_(parsed.expectContinue),
      closeRequested_(parsed.closeRequested),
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

bool ConnectionRequest::http11() const { return core::atLeastHttp11(versionMajor, versionMinor); }

bool ConnectionRequest::clientKeepsAlive() const {
  return !closeRequested_ && (http11() || keepAliveRequested_);
}

core::Task<BodyRead> ConnectionRequest::readBody(std::string* out, std::size_t limit) {
  out->clear();
  // A body dropped to keep the connection is gone; reading it again is a failure. So is a
  // body asked for after the answer has begun: what is left of it is the loop's to drop.
  if (broken_ || discarded_ || (responseStarted_ && !bodyDone_)) co_return BodyRead::Failed;
  if (bodyDone_) co_return BodyRead::Complete;
  if (framing_ == BodyFraming::Length) {
    if (remaining_ > limit) {
      broken_ = true;  // the client may still be sending it: the connection cannot be reused
      co_return BodyRead::TooLarge;
    }
  }
  sendContinue();
  const BodyRead result = co_await readInto(out, limit);
  if (result != BodyRead::Complete) broken_ = true;
  co_return result;
}

bool ConnectionRequest::restCanBeDropped() const {
  if (broken_) return false;
  if (bodyDone_) return true;
  // The client holds the body back until it hears "100 Continue", which it never will.
  if (expectContinue_ && http11() && !continueSent_) return false;
  return !(framing_ == BodyFraming::Length && remaining_ > kMaxDiscardedBody);
}

core::Task<bool> ConnectionRequest::dropRestOfBody() {
  if (!restCanBeDropped()) co_return false;
  if (bodyDone_) co_return true;
  discarded_ = true;
  const BodyRead read = co_await readInto(nullptr, kMaxDiscardedBody);
  if (read != BodyRead::Complete) broken_ = true;
  co_return read == BodyRead::Complete;
}

void ConnectionRequest::sendContinue() {
  if (!expectContinue_ || !http11() || continueSent_ || responseStarted_) return;
  continueSent_ = true;
  connection_.send("HTTP/1.1 100 Continue\r\n\r\n");
}

// Reads the body to its end, into `out` or (nullptr) nowhere; more than `limit` body bytes,
// read or announced by a chunk size, give TooLarge. Waits for bytes suspended.
core::Task<BodyRead> ConnectionRequest::readInto(std::string* out, std::uint64_t limit) {
  InputBuffer& input = connection_.input();
  std::size_t sinceTurn = 0;
  if (framing_ == BodyFraming::Length) {
    while (remaining_ > 0) {
      if (input.empty()) {
        const bool arrived = co_await connection_.bytesArrive(kBodyReadSize);
        if (!arrived) co_return BodyRead::Failed;
      }
      const std::string_view available = input.data();
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, available.size()));
      if (out != nullptr) {
        if (out->size() + take >= kReserveAfter && out->capacity() < out->size() + remaining_) {
          out->reserve(out->size() + static_cast<std::size_t>(remaining_));
        }
        out->append(available.data(), take);
      }
      input.consume(take);
      remaining_ -= take;
      sinceTurn += take;
      if (sinceTurn >= kBodyBytesPerTurn && remaining_ > 0) {
        sinceTurn = 0;
        co_await core::yieldToLoop();
      }
    }
    bodyDone_ = true;
    co_return BodyRead::Complete;
  }
  const std::uint64_t start = decoder_.bodyBytes();
  decoder_.stopBeyond(start + limit);
  for (;;) {
    std::size_t consumed = 0;
    const ChunkedDecoder::Status status = decoder_.decode(input.data(), consumed, out);
    input.consume(consumed);
    if (status == ChunkedDecoder::Status::Malformed) co_return BodyRead::Failed;
    if (decoder_.announcedBytes() - start > limit) co_return BodyRead::TooLarge;
    if (status == ChunkedDecoder::Status::Done) {
      bodyDone_ = true;
      co_return BodyRead::Complete;
    }
    sinceTurn += consumed;
    if (sinceTurn >= kBodyBytesPerTurn) {
      sinceTurn = 0;
      co_await core::yieldToLoop();
    }
    const bool arrived = co_await connection_.bytesArrive(kBodyReadSize);
    if (!arrived) co_return BodyRead::Failed;
  }
}

}  // namespace service
