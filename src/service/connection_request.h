// The request as a handler sees it on a live connection: the parsed head, and the body read
// from the connection when the handler asks for it (with "100 Continue" first when the client
// waits for it). While the body is on its way the handler is suspended: the connection waits
// on its connection loop, and no thread waits with it.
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

  core::Task<BodyRead> readBody(std::string* out, std::size_t limit) override;

  // Whether what the handler left of the body can be dropped to keep the connection: it is
  // short enough, whole so far, and not held back by a client waiting for "100 Continue".
  // Reads nothing.
  bool restCanBeDropped() const;
  // Reads and drops what the handler left of the body; false when the connection cannot serve
  // another request (the rest cannot be dropped, the client went away, the body is broken).
  core::Task<bool> dropRestOfBody();

  // Set once the response head is on its way: an interim "100 Continue" would come too late.
  void responseStarted() { responseStarted_ = true; }

 private:
  void sendContinue();
  core::Task<BodyRead> readInto(std::string* out, std::uint64_t limit);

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
