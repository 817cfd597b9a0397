// The request as a handler sees it on a live connection: the parsed head, and the body read
// from the connection when the handler asks for it (with "100 Continue" first when the client
// waits for it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "service/chunked.h"
#include "service/connection.h"
#include "service/http.h"
#include "service/request_head.h"

namespace service {

class ConnectionRequest final : public Request {
 public:
  ConnectionRequest(Connection& connection, RequestHead& parsed);

  bool http11() const;

  // HTTP/1.1 connections persist unless the client says "close"; HTTP/1.0 ones only when it
  // asks for "keep-alive".
  bool clientKeepsAlive() const;

  BodyRead readBody(std::string& out, std::size_t limit) override;

  // Whether the connection can serve another request after this one: the rest of the body
  // is read and dropped when it is short enough.
  bool discardRestOfBody();

  // Set once the response head is on its way: an interim "100 Continue" would come too late.
  void responseStarted() { responseStarted_ = true; }

 private:
  void sendContinue();
  BodyRead readInto(std::string* out, std::uint64_t limit);
  // One more read of body bytes; false when the connection ended or failed.
  bool readMore();

  Connection& connection_;
  BodyFraming framing_;
  std::uint64_t remaining_;
  ChunkedDecoder decoder_;
  bool expectContinue_;
  bool closeRequested_;
  bool keepAliveRequested_;
  bool continueSent_ = false;
  bool responseStarted_ = false;
  bool bodyDone_ = false;
  bool discarded_ = false;
  bool broken_ = false;
};

}  // namespace service
