// The response framer: status line, the handler's headers as frozen at writeHeader, Date,
// a guessed Content-Type, the framing and the connection's fate, then the body.
#include "service/connection_response.h"

#include <algorithm>
#include <cassert>
#include <cstdio>

#include "core/text.h"
#include "service/http_vocabulary.h"

namespace service {
namespace {

// The line that opens a chunk: its size in hexadecimal and CRLF.
std::string chunkSizeLine(std::size_t size) {
  char line[24];
  const int length = std::snprintf(line, sizeof line, "%zx\r\n", size);
  return std::string(line, static_cast<std::size_t>(length));
}

}  // namespace

ConnectionResponse::ConnectionResponse(Connection& connection, ConnectionRequest& request,
                                       bool keepAliveIfHeadGoesEarly)
    : connection_(connection),
      request_(request),
      decidedKeepAlive_(keepAliveIfHeadGoesEarly),
      http11_(request.http11()),
      head_(request.method == "HEAD") {}

namespace {

bool saysClose(const Headers& headers) {
  for (const auto& [name, value] : headers.fields()) {
    if (core::equalsIgnoringCase(name, "Connection") && core::hasToken(value, "close")) return true;
  }
  return false;
}

}  // namespace

bool ConnectionResponse::answerAllowsKeepAlive() const {
  return !closeDelimited_ && !saysClose(headers_);
}

Headers& ConnectionResponse::header() {
  if (status_ == 0) return headers_;
  // The set was frozen by writeHeader; later changes go to a copy nobody sends.
  if (!lateHeaders_) lateHeaders_.emplace(headers_);
  return *lateHeaders_;
}

void ConnectionResponse::writeHeader(int status) {
  if (status_ != 0) return;
  status_ = (status >= 100 && status <= 999) ? status : 500;
}

bool ConnectionResponse::bodyWritable() {
  if (status_ == 0) writeHeader(200);
  return bodyAllowed(status_) && !connection_.failed();
}

std::string ConnectionResponse::framingBefore(std::size_t size, std::string_view sample) {
  std::string before;
  if (!headSent_) {
    before = composeHead(false, 0, held_.empty() ? sample : std::string_view(held_));
    appendBody(before, held_);
    held_.clear();
  }
  if (!head_ && chunked_) before.append(chunkSizeLine(size));
  return before;
}

bool ConnectionResponse::write(std::string_view bytes) {
  if (!bodyWritable()) return false;
  if (bytes.empty()) return true;
  if (!headSent_ && held_.size() + bytes.size() <= kHeldBodyLimit) {
    held_.append(bytes);
    return true;
  }
  // The head, what was held back and the chunk's size line go out with the bytes, which are
  // not copied into one string first: a large answer is in memory once.
  const std::string before = framingBefore(bytes.size(), bytes);
  if (head_) {
    connection_.send(before);
  } else if (chunked_) {
    connection_.send({before, bytes, "\r\n"});
  } else {
    connection_.send({before, bytes});
  }
  return !connection_.failed();
}

bool ConnectionResponse::writeBlocks(std::vector<std::string> blocks) {
  if (!bodyWritable()) return false;
  std::size_t size = 0;
  std::string_view sample;
  for (const std::string& block : blocks) {
    if (sample.empty()) sample = block;
    size += block.size();
  }
  if (size == 0) return true;
  if (!headSent_ && held_.size() + size <= kHeldBodyLimit) {
    for (const std::string& block : blocks) held_.append(block);
    return true;
  }
  // The blocks join the connection's queue as they are: the answer is never copied.
  std::string before = framingBefore(size, sample);
  if (head_) {
    connection_.send(before);
    return !connection_.failed();
  }
  blocks.insert(blocks.begin(), std::move(before));
  if (chunked_) blocks.emplace_back("\r\n");
  connection_.send(std::move(blocks));
  return !connection_.failed();
}

bool ConnectionResponse::finish(bool keepAlive) {
  if (status_ == 0) writeHeader(200);
  if (!headSent_) {
    decidedKeepAlive_ = keepAlive;
    std::string out = composeHead(true, held_.size(), held_);
    if (!head_ && bodyAllowed(status_)) out.append(held_);
    connection_.send(out);
  } else if (chunked_) {
    connection_.send("0\r\n\r\n");
  }
  return keepAlive_ && keepAlive && !connection_.failed();
}

void ConnectionResponse::appendBody(std::string& out, std::string_view bytes) const {
  if (head_ || bytes.empty()) return;
  if (!chunked_) {
    out.append(bytes);
    return;
  }
  out.append(chunkSizeLine(bytes.size()));
  out.append(bytes);
  out.append("\r\n");
}

std::string ConnectionResponse::composeHead(bool lengthKnown, std::size_t length,
                                            std::string_view sample) {
  assert(!headSent_ && status_ != 0);  // one head, after the status is set
  headSent_ = true;
  request_.responseStarted();
  std::string out;
  out.reserve(256 + length);
  out.append("HTTP/1.1 ");
  out.append(std::to_string(status_));
  out.push_back(' ');
  out.append(reasonPhrase(status_));
  out.append("\r\n");
  bool haveDate = false;
  bool haveType = false;
  for (const auto& [name, value] : headers_.fields()) {
    // Framing and the connection's fate belong to this layer.
    if (core::equalsIgnoringCase(name, "Content-Length") ||
        core::equalsIgnoringCase(name, "Transfer-Encoding") ||
        core::equalsIgnoringCase(name, "Connection")) {
      continue;
    }
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return isTokenChar(static_cast<unsigned char>(c));
        }))
      continue;
    haveDate = haveDate || core::equalsIgnoringCase(name, "Date");
    haveType = haveType || core::equalsIgnoringCase(name, "Content-Type");
    out.append(name);
    out.append(": ");
    // A line break in a value would start a header of its own.
    for (const char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out.append("\r\n");
  }
  if (!haveDate) {
    out.append("Date: ");
    out.append(httpDate());
    out.append("\r\n");
  }
  const bool withBody = bodyAllowed(status_);
  if (withBody && !haveType && !sample.empty()) {
    out.append("Content-Type: ");
    out.append(detectContentType(sample));
    out.append("\r\n");
  }
  if (withBody) {
    if (lengthKnown) {
      if (!head_ || length > 0) {
        out.append("Content-Length: ");
        out.append(std::to_string(length));
        out.append("\r\n");
      }
    } else if (!head_) {
      if (http11_) {
        chunked_ = true;
        out.append("Transfer-Encoding: chunked\r\n");
      } else {
        closeDelimited_ = true;
      }
    }
  }
  appendConnectionFate(out, closeDelimited_);
  out.append("\r\n");
  return out;
}

// Closing is HTTP/1.0's default, so an HTTP/1.0 client hears "close" only when the handler
// said it; a kept HTTP/1.0 connection is announced with "keep-alive", without which the
// client would wait for the close (RFC 9112, section 9.3).
void ConnectionResponse::appendConnectionFate(std::string& out, bool closeDelimited) {
  const bool handlerCloses = saysClose(headers_);
  keepAlive_ = decidedKeepAlive_ && !handlerCloses && !closeDelimited;
  if (!keepAlive_ && (http11_ || handlerCloses)) {
    out.append("Connection: close\r\n");
  } else if (keepAlive_ && !http11_) {
    out.append("Connection: keep-alive\r\n");
  }
}

}  // namespace service
