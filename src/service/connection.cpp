// Output that never blocks a worker: bytes the socket refuses are kept for later.
#include "service/connection.h"

#include <poll.h>
#include <unistd.h>

#include "service/socket_io.h"

namespace service {

Connection::~Connection() { ::close(fd_); }

void Connection::send(std::string_view bytes) {
  if (failed_ || bytes.empty()) return;
  if (!hasUnsent()) {
    const ssize_t n = sendSome(fd_, bytes);
    if (n < 0) {
      failed_ = true;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    if (bytes.empty()) return;
    unsent_.clear();
    sent_ = 0;
  }
  unsent_.append(bytes);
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
