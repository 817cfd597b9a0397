// One client connection as the request reader and the response framer use it: the socket
// (non-blocking), the bytes read and not yet used, and the bytes of answers that the socket
// has not taken yet (as blocks, so that an answer handed over whole is never copied). Sending never
// waits: what the socket does not take is kept, in order, and written later by the connection's
// loop (while a handler runs, and once the socket takes more). Reading waits suspended: a reader
// that finds nothing to read hands its coroutine to the connection's InputWaiter (the connection
// loop), which resumes it once bytes arrive.
#pragma once

#include <cassert>
#include <coroutine>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metrics.h"
#include "service/input_buffer.h"
#include "service/request_head.h"

namespace service {

class Connection {
 public:
  // Holds a reader that waits for bytes and resumes it once readSome() has an outcome; kept
  // bytes of answers are written meanwhile (a client may read its "100 Continue" before it
  // sends the body).
  class InputWaiter {
   public:
    virtual void waitForInput(Connection& connection, std::coroutine_handle<> reader) = 0;

   protected:
    ~InputWaiter() = default;
  };

  // `co_await bytesArrive(room)`: reads what the socket has into input() (making room for
  // `room` bytes), suspending while it has nothing. True when bytes arrived; false when the
  // client closed or the connection failed.
  struct BytesArrive {
    Connection& connection;
    bool await_ready() { return connection.readSome(); }
    void await_suspend(std::coroutine_handle<> reader) {
      assert(connection.inputWaiter_ != nullptr);
      connection.inputWaiter_->waitForInput(connection, reader);
    }
    bool await_resume() const { return connection.arrived_; }
  };

  Connection(int fd, std::string remoteAddress)
      : fd_(fd), remoteAddress_(std::move(remoteAddress)) {}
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
  // Queues the blocks themselves (not a copy) behind those kept, and sends what the socket
  // takes now; each block is freed once the socket has taken it.
  void send(std::vector<std::string> blocks);
  // Sends kept bytes as far as the socket takes them; true when none are left.
  bool flush();
  bool hasUnsent() const { return first_ < unsent_.size(); }
  // The client went away while being written to; nothing more reaches it.
  bool failed() const { return failed_; }

  void setInputWaiter(InputWaiter* waiter) { inputWaiter_ = waiter; }
  BytesArrive bytesArrive(std::size_t room) {
    readRoom_ = room;
    return BytesArrive{*this};
  }
  // One read for a waiting reader: true once there is an outcome (bytes, or the end), false
  // while the socket has nothing yet.
  bool readSome();

 private:
  int fd_;
  std::string remoteAddress_;
  InputBuffer input_;
  HeadScan headScan_;
  // Kept bytes, in order, from block first_ on, of which sent_ bytes are already sent.
  std::vector<std::string> unsent_;
  std::size_t first_ = 0;
  std::size_t sent_ = 0;
  bool failed_ = false;
  InputWaiter* inputWaiter_ = nullptr;
  std::size_t readRoom_ = 0;
  bool arrived_ = false;
  metrics::ConnectionGauge gauge_;
};

}  // namespace service
