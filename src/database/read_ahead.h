// The read side of a database connection's stream: a small read-ahead buffer of fixed size.
//
// It replaces the driver's buffered stream, whose buffer grows to the largest read it has
// served (rounded up to a power of two) and never shrinks, so every pooled connection kept a
// buffer as large as the largest reply it had read. Here a read that fits the buffer is served
// from it (a small reply, header and body, usually takes one receive call), and a larger one is
// read straight into the caller's memory after what the buffer already held: the buffer never
// grows, whatever the replies.
//
// As with the driver's buffered stream, a read succeeds only once every byte asked for has
// arrived (a smaller minimum is not honoured), within the one time-out given to the call.
#pragma once

#include <mongoc/mongoc.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace database {

class ReadAhead {
 public:
  static constexpr std::size_t kCapacity = 4096;

  // Reads into `iov` at least `minBytes` and at most the iov's total, within `timeoutMs`: the
  // contract of mongoc_stream_readv. It may change the entries of `iov`.
  using Receive = std::function<ssize_t(mongoc_iovec_t* iov, std::size_t iovcnt,
                                        std::size_t minBytes, std::int32_t timeoutMs)>;

  // Fills all of `iov` from the buffer and `receive`: the iov's total, or -1 (errno as
  // `receive` left it, EIO when the connection ended first). Bytes held and not yet handed out
  // stay held after a failure; bytes received during the failed call are lost with it, as the
  // driver's own streams lose them.
  ssize_t readv(const mongoc_iovec_t* iov, std::size_t iovcnt, std::int32_t timeoutMs,
                const Receive& receive);

  // The bytes received and not yet handed out.
  std::size_t held() const { return end_ - begin_; }

 private:
  std::array<std::uint8_t, kCapacity> buffer_;
  std::size_t begin_ = 0;  // the held bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
};

}  // namespace database
