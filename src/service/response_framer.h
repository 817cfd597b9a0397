// Frames what a handler writes into the bytes of one answer: the held-back body with its
// length, or, once the body outgrows kHeldBodyLimit, the chunked coding (HTTP/1.1) or a body
// ended by closing (HTTP/1.0). It builds bytes and hands them to the connection; whether the
// connection stays open is asked of the protocol loop when the head is composed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "service/connection.h"
#include "service/http.h"
#include "service/request_body.h"

namespace service {

// A body up to this size is held back until the handler returns and sent with its length.
constexpr std::size_t kHeldBodyLimit = 2048;

// The protocol loop's decision, asked once per answer: whether the connection serves another
// request after it, given whether the answer itself allows that.
class KeepAliveDecision {
 public:
  virtual bool keepAlive(bool answerAllows) = 0;

 protected:
  ~KeepAliveDecision() = default;
};

class ConnectionResponse final : public ResponseWriter {
 public:
  ConnectionResponse(Connection& connection, ConnectionRequest& request, KeepAliveDecision& decision);

  Headers& header() override;
  void writeHeader(int status) override;
  bool write(std::string_view bytes) override;

  // After the handler: sends the held-back answer or ends the chunked body. Gives whether the
  // connection may serve another request.
  bool finish();

 private:
  void appendBody(std::string& out, std::string_view bytes) const;
  // The status line and header block. `sample` is the start of the body, for a content type.
  std::string composeHead(bool lengthKnown, std::size_t length, std::string_view sample);
  void appendConnectionFate(std::string& out, bool handlerCloses, bool closeDelimited);

  Connection& connection_;
  ConnectionRequest& request_;
  KeepAliveDecision& decision_;
  bool http11_;
  bool head_;
  Headers headers_;
  std::optional<Headers> lateHeaders_;
  int status_ = 0;
  std::string held_;
  bool headSent_ = false;
  bool chunked_ = false;
  bool keepAlive_ = false;
};

}  // namespace service
