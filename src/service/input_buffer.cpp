// The read buffer: one block, compacted before it grows, doubled when it must.
#include "service/input_buffer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

namespace service {
namespace {

// A buffer grown past this (for a large head or body) is given back between requests.
constexpr std::size_t kIdleBufferCapacity = 16 * 1024;

}  // namespace

std::span<char> InputBuffer::prepare(std::size_t room) {
  if (capacity_ - end_ < room) {
    if (start_ > 0) {
      std::memmove(bytes_.get(), bytes_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (capacity_ - end_ < room) reallocate(std::max(capacity_ * 2, end_ + room));
  }
  assert(capacity_ - end_ >= room);
  return {bytes_.get() + end_, capacity_ - end_};
}

ssize_t InputBuffer::fill(int fd, std::size_t room) {
  const std::span<char> space = prepare(room);
  for (;;) {
    const ssize_t n = ::recv(fd, space.data(), space.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) end_ += static_cast<std::size_t>(n);
    return n;
  }
}

void InputBuffer::shrink() {
  if (empty()) {
    bytes_.reset();
    capacity_ = 0;
    return;
  }
  if (capacity_ <= kIdleBufferCapacity || end_ - start_ > kIdleBufferCapacity / 2) return;
  reallocate(kIdleBufferCapacity / 2);
}

void InputBuffer::reallocate(std::size_t capacity) {
  std::unique_ptr<char[]> other(new char[capacity]);
  // The first growth has no old buffer, and memcpy from a null pointer is undefined.
  if (end_ > start_) std::memcpy(other.get(), bytes_.get() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
  bytes_ = std::move(other);
  capacity_ = capacity;
}

}  // namespace service
