// Bytes read from a connection and not yet used by the request reader.
#pragma once

#include <sys/types.h>

#include <cassert>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace service {

class InputBuffer {
 public:
  std::string_view data() const { return {bytes_.get() + start_, end_ - start_}; }
  bool empty() const { return start_ == end_; }

  void consume(std::size_t n) {
    assert(n <= end_ - start_);
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
  }

  // One read from the socket with room for at least `room` bytes: the count of bytes read, 0
  // at the connection's end, -1 on failure (errno EAGAIN: nothing to read now).
  ssize_t fill(int fd, std::size_t room);

  // For a read made by someone else: the free space after the data, at least `room` bytes,
  // which stays put until commit(); then the count of bytes read into it.
  std::span<char> prepare(std::size_t room);
  void commit(std::size_t n) {
    assert(n <= capacity_ - end_);
    end_ += n;
  }

  // Between requests, a buffer grown for a large head or body is given back; an empty one
  // is freed altogether, so that a waiting connection costs no buffer.
  void shrink();

 private:
  void reallocate(std::size_t capacity);

  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace service
