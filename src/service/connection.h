// One client connection as the request reader and the response framer use it: the socket
// (non-blocking), the bytes read and not yet used, and the bytes of answers that the socket
// has not taken yet. Sending never waits: what the socket does not take is kept, in order,
// and written later by whoever holds the connection (the worker while a handler runs, the
// readiness loop afterwards).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "service/input_buffer.h"
#include "service/metrics.h"
#include "service/request_head.h"

namespace service {

class Connection {
 public:
  Connection(int fd, std::string remoteAddress) : fd_(fd), remoteAddress_(std::move(remoteAddress)) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  const std::string& remoteAddress() const { return remoteAddress_; }
  InputBuffer& input() { return input_; }
  // Progress of the search for the end of the next head in input().
  HeadScan& headScan() { return headScan_; }
  // What the connection is doing, for the metrics.
  metrics::ConnectionGauge& gauge() { return gauge_; }

  // Queues bytes behind those kept and sends what the socket takes now; the parts of one call
  // go out together, without being joined first.
  void send(std::string_view bytes) { send({bytes}); }
  void send(std::initializer_list<std::string_view> parts);
  // Sends kept bytes as far as the socket takes them; true when none are left.
  bool flush();
  bool hasUnsent() const { return sent_ < unsent_.size(); }
  // The client went away while being written to; nothing more reaches it.
  bool failed() const { return failed_; }

  // Waits until input can be read, writing kept bytes meanwhile (a client may read its
  // "100 Continue" before it sends the body); false when the connection failed.
  bool waitForInput();

 private:
  int fd_;
  std::string remoteAddress_;
  InputBuffer input_;
  HeadScan headScan_;
  std::string unsent_;
  std::size_t sent_ = 0;
  bool failed_ = false;
  metrics::ConnectionGauge gauge_;
};

}  // namespace service
