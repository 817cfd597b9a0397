// The readiness loop. Every connection that waits (for the rest of a head, for the client to
// read an answer, for a lingering close) sits in one epoll set and costs only its buffers. The
// workers (readiness_workers.h) serve the set's events; the one that takes a connection whose
// head is complete runs its requests to the end of the handler itself, so a request costs no
// hand-over between threads. A worker that cannot finish an answer at once leaves the rest to
// the set.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "service/http.h"
#include "service/protocol_loop.h"
#include "service/readiness_workers.h"
#include "core/suspension.h"
#include "core/task.h"

namespace service {

class ReadinessLoop : public std::enable_shared_from_this<ReadinessLoop> {
 public:
  // Takes ownership of the listening socket.
  ReadinessLoop(int listenFd, std::string localAddress, std::shared_ptr<const Handler> handler);
  ~ReadinessLoop();
  ReadinessLoop(const ReadinessLoop&) = delete;
  ReadinessLoop& operator=(const ReadinessLoop&) = delete;

  // Serves until the listener fails for good (gives the failure's text; connections already
  // accepted go on) or until a stop has let every connection finish (gives "").
  std::string run();

  // The descriptor whose write starts the graceful stop (safe to write from a signal handler):
  // no more accepting, requests in progress finish, connections close once between requests.
  int stopDescriptor() const { return stopFd_; }

  // Makes the listener fail, so that run() returns its failure (tests end a server so).
  void shutDownListener();

 private:
  struct Slot;
  enum class Phase : int;

  void dispatch(void* tag);

  void acceptConnections();
  bool acceptPending(int limit);
  void stopServing();
  void closeWaitingConnections();
  static bool mayStillBringARequest(const Slot& slot);
  void startStopGrace();
  void endDrain();
  void claimAfterDrain(Slot* slot);
  void expireLingering();
  void setTimer(std::chrono::steady_clock::time_point at);
  void setNextTimer();
  void trimMemory();

  void onReadable(Slot* slot);
  void onWritable(Slot* slot);
  void onLingering(Slot* slot);
  void serve(Slot* slot);
  core::Detached serveRequests(Slot* slot);
  void suspendForBody(Slot* slot, std::coroutine_handle<> reader);
  void awaitBody(Slot* slot);
  void onBodyBytes(Slot* slot);
  void resumeLater(Slot* slot, std::coroutine_handle<> suspended);
  void resumeRequest(Slot* slot);
  void proceed(Slot* slot, NextStep next);
  void arm(Slot* slot, Phase phase, std::uint32_t events);
  void publish(Slot* slot, Phase phase);
  void release(Slot* slot);
  void finishIfDrained();

  const std::shared_ptr<const Handler> handler_;
  const std::string localAddress_;
  int epollFd_ = -1;
  int stopFd_ = -1;
  int timerFd_ = -1;   // ends lingering closes that outlive their time

  std::mutex acceptMutex_;
  int listenFd_ = -1;
  int acceptFailuresInARow_ = 0;

  std::atomic<bool> stopping_{false};
  std::atomic<std::int64_t> lastTrimSecond_{0};

  std::mutex registryMutex_;
  std::unordered_set<Slot*> connections_;
  std::uint64_t nextSerial_ = 0;
  bool listenerFailed_ = false;
  std::string failure_;
  bool done_ = false;
  std::condition_variable doneChanged_;

  struct LingerEntry;
  std::mutex lingerMutex_;
  std::deque<LingerEntry> lingering_;
  // After a stop: when connections that may still bring a request are closed all the same.
  std::optional<std::chrono::steady_clock::time_point> stopGraceUntil_;
  // After a stop: when connections still waiting on their clients are closed.
  std::optional<std::chrono::steady_clock::time_point> drainUntil_;
  std::atomic<bool> drainOver_{false};

  std::unique_ptr<ReadinessWorkers> workers_;
};

}  // namespace service
