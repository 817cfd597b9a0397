// One connection loop: an Asio io_context run by one thread, which owns each connection it is
// given for the connection's whole life. The first loop accepts, and deals each new connection
// out to a loop (itself among them; connection_dealing.h says which): a connection crosses
// threads once, at its start. A
// request is read, handled and answered on this thread; a request that waits off the loop (for the
// database) is put back on it by the loop's Resumer. Every socket is registered with the
// loop's reactor once (edge-triggered); heads are read by the reactor (async_read_some), other
// waits use async_wait and then the protocol's own non-blocking reads and sends. Timers: the
// lingering close, and after a stop the grace for connections that may still bring a request and
// the drain. Under a connection share (LoopGroup), the first loop takes a connection only while
// the share has room, and has the idle connection with the oldest last answer closed to make
// some (connection_loop_limit.cpp).
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/suspension.h"
#include "core/task.h"
#include "service/loop_connection.h"
#include "service/loop_group.h"
#include "service/protocol_loop.h"

namespace service {

// Connections taken per readiness of the listener, so that serving goes on during a burst.
inline constexpr int kAcceptBatch = 64;
// Room made for one read of a head.
inline constexpr std::size_t kHeadReadSize = 4096;
// After a refusal or a last answer, input is drained this long so that the client reads the
// answer before the connection is reset.
inline constexpr auto kLingerTime = std::chrono::milliseconds(500);
// How long, after a stop, a connection that may still bring a request is waited for. A client or
// balancer that connected just before the stop is sending a request it expects answered.
inline constexpr auto kStopGrace = std::chrono::seconds(1);
// How long, after a stop, requests in progress may go on receiving their bodies and sending
// their answers. Then connections still sending a body or not reading their answer are closed.
// A request that has its body is bounded by its 5-second database deadline on top of it, so a
// stop ends within about 10 seconds, inside the unit's 15-second stop time-out.
inline constexpr auto kDrainPeriod = std::chrono::seconds(5);
// The reactor's states taken at once when a loop's connections outgrow those taken before: a
// few, since each run holds as many descriptors for a moment.
inline constexpr std::size_t kReactorStatesRun = 64;
// Reads of a lingering connection per readiness, so that a client that keeps sending cannot
// hold the loop.
inline constexpr int kLingerReadsPerEvent = 16;

class ConnectionLoop {
 public:
  // Loop 0 accepts.
  ConnectionLoop(LoopGroup& group, int index);
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  asio::io_context& context() { return context_; }

  // Runs on the calling thread until a stop (or the listener's failure) has let every
  // connection of this loop finish.
  void run();

  // From any thread: the graceful stop of this loop's part, with the connections the stop took
  // from the listener's queue for this loop.
  void stop(std::vector<AcceptedConnection> taken);
  // From any thread: the listener failed; this loop's connections close as soon as they wait
  // on their clients.
  void listenerFailed();

  // The connections this loop holds now (this loop's thread only).
  std::size_t connectionCount() const { return connections_.size(); }
  // From any thread: the connections this loop holds or has been dealt and not yet taken.
  int dealtConnections() const { return dealt_.load(std::memory_order_relaxed); }
  // From any thread: the client connections open on every loop, and dealt and not yet taken.
  int connectionsCounted() const;

 private:
  friend struct LoopConnection;
  using Held = std::shared_ptr<LoopConnection>;

  // Puts a request that waited off the loop back on it.
  class Resumer final : public core::Resumer {
   public:
    explicit Resumer(asio::io_context& context) : context_(context) {}
    void resume(std::coroutine_handle<> suspended) override;

   private:
    asio::io_context& context_;
  };

  // Accepting (connection_loop_accept.cpp).
  void startAccepting();
  void waitForListener();
  void onListenerReadable();
  bool acceptPending(int fd, int limit);  // false when this loop's accepting is over
  void dealOut(int fd, std::string remoteAddress);
  void pauseAccepting(std::chrono::steady_clock::time_point until);
  void closeListenerHandle();

  // The connection share (connection_loop_limit.cpp).
  // The first loop, before each accept: false at the share (waiting for room when a client
  // waits, else for one to come).
  bool roomForAnother();
  void waitForRoom();
  void onRoom();
  void askForRoom();
  void closeOldestIdle();
  void askAgain();
  void tellRoomMayBeMade();
  void listIdle(LoopConnection& c);
  void unlistIdle(LoopConnection& c);
  void idleEnds(LoopConnection& c, const asio::error_code& error);
  void publishOldestIdle();

  // Serving (connection_loop.cpp).
  void admit(int fd, std::string remoteAddress);
  void waitForHead(const Held& held);
  void waitReadable(const Held& held);
  void waitWritable(const Held& held);
  void onReadable(const Held& held);
  void onWritable(const Held& held);
  void onHeadBytes(const Held& held, const asio::error_code& error, std::size_t n);
  void serve(const Held& held);
  core::Detached serveRequests(Held held);
  void awaitBody(const Held& held);
  void onBodyBytes(const Held& held);
  void onFlushable(const Held& held);
  void proceed(const Held& held, NextStep next);
  void linger(const Held& held);
  void onLingering(const Held& held);
  void release(const Held& held);
  void trimMemory();

  // The stop (connection_loop_stop.cpp).
  void beginStop();
  void endOnFailure();
  static bool mayStillBringARequest(const LoopConnection& connection);
  void startStopGrace();
  void closeWaitingConnections();
  void endDrain();
  void claimAfterDrain(const Held& held);
  void finishIfDrained();

  LoopGroup& group_;
  const int index_;
  // The idle connections, oldest last answer first, and the oldest one's time for the first
  // loop to compare loops by (kNoIdle when none). Before the context: connections that its
  // queued handlers still hold leave the list when the context is destroyed.
  static constexpr std::int64_t kNoIdle = INT64_MAX;
  LoopConnection* oldestIdle_ = nullptr;
  LoopConnection* newestIdle_ = nullptr;
  std::atomic<std::int64_t> oldestIdleSince_{kNoIdle};
  // The first loop: accepting waits for room under the share; a close was asked for.
  bool waitingForRoom_ = false;
  bool closeAsked_ = false;
  asio::io_context context_;
  // Connections dealt to this loop and not yet taken: the loop does not end before it has them.
  std::atomic<int> arriving_{0};
  // Connections dealt to this loop and not yet closed, read by the dealer on the first loop.
  std::atomic<int> dealt_{0};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning_;
  std::optional<asio::posix::stream_descriptor> listener_;
  asio::steady_timer acceptPause_;
  bool accepting_ = false;

  std::unordered_map<LoopConnection*, Held> connections_;
  // The reactor's states taken for connections so far, in runs (reactor_states.h).
  std::size_t reactorStatesReserved_ = 0;
  bool stopTaken_ = false;  // this loop has taken the stop (or the listener's failure)
  bool listenerFailed_ = false;
  bool drainOver_ = false;
  bool finished_ = false;
  asio::steady_timer stopGrace_;
  bool graceRunning_ = false;
  asio::steady_timer drain_;
  std::chrono::steady_clock::time_point lastTrim_{};
};

}  // namespace service
