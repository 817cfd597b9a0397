// Output that never blocks the loop: bytes the socket refuses are kept for later.
#include "service/connection.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/socket_io.h"

namespace service {

Connection::~Connection() { ::close(fd_); }

void Connection::send(std::initializer_list<std::string_view> parts) {
  if (failed_) return;
  std::size_t sent = 0;
  if (!hasUnsent()) {
    const ssize_t n = core::sendSome(fd_, parts);
    if (n < 0) {
      failed_ = true;
      return;
    }
    sent = static_cast<std::size_t>(n);
    unsent_.clear();
    sent_ = 0;
  }
  // What the socket did not take is kept, from the first byte it did not take.
  for (std::string_view part : parts) {
    const std::size_t skip = std::min(sent, part.size());
    sent -= skip;
    part.remove_prefix(skip);
    unsent_.append(part);
  }
}

bool Connection::flush() {
  while (hasUnsent() && !failed_) {
    const ssize_t n = core::sendSome(fd_, std::string_view(unsent_).substr(sent_));
    if (n < 0) failed_ = true;
    if (n <= 0) break;
    sent_ += static_cast<std::size_t>(n);
  }
  if (failed_ || !hasUnsent()) {
    // The kept copy of a large answer goes back at once.
    std::string().swap(unsent_);
    sent_ = 0;
  }
  return !hasUnsent();
}

bool Connection::readSome() {
  const ssize_t n = input_.fill(fd_, readRoom_);
  if (n > 0) {
    arrived_ = true;
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && !failed_) {
    input_.shrink();  // a reader that waits holds no room for bytes that may never come
    return false;
  }
  arrived_ = false;  // closed by the client, or failed
  return true;
}

}  // namespace service
