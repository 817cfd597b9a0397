/*
 * Serves each read from held bytes when they suffice, tops the buffer up when the total fits it,
 * and otherwise receives the remainder directly into the caller's entries. Held bytes are consumed
 * only once the whole read has succeeded, so a failure leaves them in place.
 */
#include "database/read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace database {

ssize_t ReadAhead::readv(const mongoc_iovec_t* iov, std::size_t iovcnt, std::int32_t timeoutMs,
                         const Receive& receive) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < iovcnt; ++i) total += iov[i].iov_len;

  if (total > held() && total <= kCapacity) {
    // Fits the buffer: top it up with what is missing, and whatever else has already arrived.
    if (begin_ > 0) {
      // The ranges may overlap, hence memmove; end_ must shift before begin_ is zeroed.
      std::memmove(buffer_.data(), buffer_.data() + begin_, held());
      end_ -= begin_;
      begin_ = 0;
    }
    // With 16 bytes held and 100 wanted, at least 84 must arrive, though up to 4080 are accepted.
    const std::size_t missing = total - end_;
    mongoc_iovec_t space;
    space.iov_base = buffer_.data() + end_;
    space.iov_len = kCapacity - end_;
    const ssize_t received = receive(&space, 1, missing, timeoutMs);
    if (received < 0) return -1;
    end_ += static_cast<std::size_t>(received);
    if (static_cast<std::size_t>(received) < missing) {
      errno = EIO;
      return -1;
    }
  }

  const std::uint8_t* from = buffer_.data() + begin_;
  if (total <= held()) {
    for (std::size_t i = 0; i < iovcnt; ++i) {
      if (iov[i].iov_len == 0) continue;
      std::memcpy(iov[i].iov_base, from, iov[i].iov_len);
      from += iov[i].iov_len;
    }
    begin_ += total;
    if (begin_ == end_) begin_ = end_ = 0;
    return static_cast<ssize_t>(total);
  }

  // Larger than the buffer: what it holds first, the rest straight into the caller's memory.
  std::vector<mongoc_iovec_t> rest;
  std::size_t fromBuffer = held();
  for (std::size_t i = 0; i < iovcnt; ++i) {
    const std::size_t copied = std::min(fromBuffer, iov[i].iov_len);
    if (copied > 0) std::memcpy(iov[i].iov_base, from, copied);
    from += copied;
    fromBuffer -= copied;
    // With 10 bytes held and entries of 16 and 5000, `rest` gets the first entry's last 6 bytes
    // and the whole second.
    if (copied < iov[i].iov_len) {
      mongoc_iovec_t part;
      part.iov_base = static_cast<std::uint8_t*>(iov[i].iov_base) + copied;
      part.iov_len = iov[i].iov_len - copied;
      rest.push_back(part);
    }
  }
  // begin_ has not moved, so held() still counts the bytes just copied.
  const std::size_t missing = total - held();
  const ssize_t received = receive(rest.data(), rest.size(), missing, timeoutMs);
  if (received < 0) return -1;
  if (static_cast<std::size_t>(received) < missing) {
    errno = EIO;
    return -1;
  }
  begin_ = end_ = 0;
  return static_cast<ssize_t>(total);
}

}  // namespace database
