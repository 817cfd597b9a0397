// Output that never blocks the loop: bytes the socket refuses are kept for later.
#include "service/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/socket_io.h"

namespace service {

Connection::~Connection() { ::close(fd_); }

namespace {

// At most this many blocks go to one system call; the loop sends the rest when it can.
constexpr std::size_t kMaxVectors = 64;

}  // namespace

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
  }
  // What the socket did not take is kept, from the first byte it did not take.
  std::string kept;
  for (std::string_view part : parts) {
    const std::size_t skip = std::min(sent, part.size());
    sent -= skip;
    part.remove_prefix(skip);
    kept.append(part);
  }
  if (!kept.empty()) unsent_.push_back(std::move(kept));
}

void Connection::send(std::vector<std::string> blocks) {
  if (failed_) return;
  const bool idle = !hasUnsent();
  for (std::string& block : blocks) {
    if (!block.empty()) unsent_.push_back(std::move(block));
  }
  if (idle) flush();
}

bool Connection::flush() {
  while (hasUnsent() && !failed_) {
    iovec vectors[kMaxVectors];
    msghdr message{};
    message.msg_iov = vectors;
    for (std::size_t i = first_; i < unsent_.size() && message.msg_iovlen < kMaxVectors; ++i) {
      const std::size_t skip = i == first_ ? sent_ : 0;
      vectors[message.msg_iovlen++] = iovec{unsent_[i].data() + skip, unsent_[i].size() - skip};
    }
    const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) failed_ = true;
      break;
    }
    if (n == 0) break;
    // Blocks the socket took whole are freed at once: a large answer shrinks as it goes.
    auto taken = static_cast<std::size_t>(n);
    while (taken > 0) {
      const std::size_t left = unsent_[first_].size() - sent_;
      if (taken < left) {
        sent_ += taken;
        break;
      }
      taken -= left;
      std::string().swap(unsent_[first_++]);
      sent_ = 0;
    }
  }
  if (failed_ || !hasUnsent()) {
    std::vector<std::string>().swap(unsent_);
    first_ = 0;
    sent_ = 0;
  } else if (first_ * 2 >= unsent_.size()) {
    // A long answer sent in many writes does not leave a trail of emptied blocks.
    unsent_.erase(unsent_.begin(), unsent_.begin() + static_cast<std::ptrdiff_t>(first_));
    first_ = 0;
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
