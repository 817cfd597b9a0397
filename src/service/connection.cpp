// Output that never blocks a worker: bytes the socket refuses are kept for later.
#include "service/connection.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "service/socket_io.h"

namespace service {

Connection::~Connection() { ::close(fd_); }

void Connection::send(std::initializer_list<std::string_view> parts) {
  if (failed_) return;
  std::size_t sent = 0;
  if (!hasUnsent()) {
    const ssize_t n = sendSome(fd_, parts);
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
    const ssize_t n = sendSome(fd_, std::string_view(unsent_).substr(sent_));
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

bool Connection::waitForInput() {
  for (;;) {
    const short events = hasUnsent() && !failed_ ? POLLIN | POLLOUT : POLLIN;
    const short ready = waitFor(fd_, events);
    if (ready == 0) return false;
    if (ready & (POLLIN | POLLHUP | POLLERR)) return true;
    flush();
  }
}

}  // namespace service
