// What the readiness loop's files share (readiness_loop.cpp: the hand-over of connections
// between threads and suspended requests; readiness_accept.cpp: accepting and its back-off;
// readiness_stop.cpp: the stop, its grace and drain, and the lingering close): the timings,
// the tags of the loop's own descriptors, and the slot of one connection.
#pragma once

#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <string>

#include "service/connection.h"
#include "service/protocol_loop.h"
#include "service/readiness_loop.h"
#include "core/suspension.h"

namespace service {
namespace readiness_detail {

// Connections taken per readiness of the listener, so that serving goes on during a burst.
constexpr int kAcceptBatch = 64;
// Room made for one read of a head.
constexpr std::size_t kHeadReadSize = 4096;
// After a refusal or a last answer, input is drained this long so that the client reads the
// answer before the connection is reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// How long, after a stop, a connection that may still bring a request is waited for. A client or
// balancer that connected just before the stop is sending a request it expects answered.
constexpr auto kStopGrace = std::chrono::seconds(1);
// How long, after a stop, requests in progress may go on receiving their bodies and sending
// their answers. Then connections still sending a body or not reading their answer are closed.
// A request that has its body is bounded by its 5-second database deadline on top of it, so a
// stop ends within about 10 seconds, inside the unit's 15-second stop time-out.
constexpr auto kDrainPeriod = std::chrono::seconds(5);
// Reads of a lingering connection per event, so that a client that keeps sending cannot hold
// a worker.
constexpr int kLingerReadsPerEvent = 16;

// Tags of the loop's own descriptors in the epoll set; connections are tagged by their slot.
inline char listenerTag, stopTag, timerTag;

inline void addToSet(int epollFd, int fd, std::uint32_t events, void* tag) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = tag;
  ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
}

inline void readCounter(int fd) {
  std::uint64_t value = 0;
  (void)!::read(fd, &value, sizeof value);
}

using Clock = std::chrono::steady_clock;

}  // namespace readiness_detail

// Busy: held by one thread, or by a request suspended outside the loop (waiting for a database
// slot), which its Resumer hands back as Resuming. AwaitingBody: a request suspended until
// its body's next bytes arrive.
using readiness_detail::Clock;

enum class ReadinessLoop::Phase : int { Busy, AwaitingHead, AwaitingBody, Resuming, Flushing, Lingering, Closing };

struct ReadinessLoop::Slot final : Connection::InputWaiter, core::Resumer {
  Slot(ReadinessLoop& owner, int fd, std::string remoteAddress, std::uint64_t serialNumber)
      : loop(owner), connection(fd, std::move(remoteAddress)), serial(serialNumber) {
    connection.setInputWaiter(this);
  }
  void waitForInput(Connection&, std::coroutine_handle<> reader) override { loop.suspendForBody(this, reader); }
  void resume(std::coroutine_handle<> suspended) override { loop.resumeLater(this, suspended); }

  ReadinessLoop& loop;
  Connection connection;
  std::coroutine_handle<> suspended;  // the request's coroutine while it waits
  std::atomic<Phase> phase{Phase::Busy};
  NextStep afterFlush = NextStep::ReadHead;
  Clock::time_point lingerUntil;
  bool begun = false;  // bytes of a request have arrived
  const std::uint64_t serial;
};

struct ReadinessLoop::LingerEntry {
  Clock::time_point until;
  Slot* slot;
  std::uint64_t serial;
};

}  // namespace service
