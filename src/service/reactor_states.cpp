/*
 * Registers many duplicates of one eventfd with the reactor, and destroys them together on return.
 */
#include "service/reactor_states.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>

#include <vector>

namespace service {

std::size_t reserveReactorStates(asio::io_context& context, std::size_t count) {
  const int original = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (original < 0) return 0;
  // Holds them all until the end: closed one by one, each would reuse the state just freed.
  std::vector<asio::posix::stream_descriptor> standIns;
  standIns.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // epoll registers each duplicate separately, so each takes its own state.
    const int fd = ::fcntl(original, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    standIns.emplace_back(context, fd);
  }
  ::close(original);
  return standIns.size();  // each closes its descriptor and frees its state as it goes
}

}  // namespace service
