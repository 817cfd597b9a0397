// The readiness answer, from the topology monitor's view of the servers (empty until start-up
// has created the client, so not ready before it) and the last expiry and answer, and the
// check that pings while not ready.
#include "database/readiness.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include <pthread.h>

#include "core/event_loop.h"

#include "database/connection_settings.h"
#include "database/lease.h"
#include "database/topology.h"

namespace database {
namespace {

constexpr auto kCheckPause = std::chrono::seconds(1);
// Without traffic nothing would expire: the check pings a server that has not answered for
// this long, so that a hung one is noticed within 10 s all the same (3 s + pause + deadline).
constexpr auto kQuietLimit = std::chrono::seconds(3);
// The check's own deadline: long enough for a connection's handshake on a loaded machine,
// short enough to try again soon.
constexpr auto kCheckDeadline = std::chrono::seconds(3);

// Steady-clock nanoseconds of the last expiry and of the last answer; 0 for none yet.
std::atomic<std::int64_t> lastExpiryNs{0};
std::atomic<std::int64_t> lastAnswerNs{0};

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool answeredSinceLastExpiry() {
  return lastExpiryNs.load(std::memory_order_acquire) <=
         lastAnswerNs.load(std::memory_order_acquire);
}

// {"ping": 1} on "admin" to the server a lease names, under the check's deadline. Its reply
// counts as an answer through the command callbacks, its expiry as an expiry.
core::Task<> ping() {
  Lease lease(std::chrono::steady_clock::now() + kCheckDeadline, Lease::Counted::kNo);
  (void)co_await lease.step([](LeaseState& state) {
    bson_t command;
    bson_init(&command);
    BSON_APPEND_INT32(&command, "ping", 1);
    bson_t reply;
    bson_error_t error;
    const bool ok = mongoc_client_command_simple_with_server_id(
        state.client, "admin", &command, nullptr, state.serverId, &reply, &error);
    bson_destroy(&reply);
    bson_destroy(&command);
    return ok;
  });
}

struct CheckThread {
  std::mutex mutex;
  std::condition_variable stopped;
  bool stopping = false;
  std::thread thread;
};
CheckThread check;

}  // namespace

std::optional<std::string> readinessProblem() {
  if (!topologyMonitor().hasUsableServerNow()) {
    std::string reason =
        "no usable database server: " + formatTopology(topologyMonitor().snapshot());
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    return hideSecrets(std::move(reason));
  }
  if (!answeredSinceLastExpiry()) {
    return std::string(
        "database server not answering: a command reached its deadline and no answer came since");
  }
  return std::nullopt;
}

void noteDeadlineExpired() { lastExpiryNs.store(nowNs(), std::memory_order_release); }

void noteServerAnswered() { lastAnswerNs.store(nowNs(), std::memory_order_release); }

void startReadinessCheck() {
  check.thread = std::thread([] {
    pthread_setname_np(pthread_self(), "db-readiness");
    for (;;) {
      {
        std::unique_lock lock(check.mutex);
        if (check.stopped.wait_for(lock, kCheckPause, [] { return check.stopping; })) return;
      }
      const bool quiet = nowNs() - lastAnswerNs.load(std::memory_order_acquire) >
                         std::chrono::duration_cast<std::chrono::nanoseconds>(kQuietLimit).count();
      if (quiet || readinessProblem()) core::syncWait(ping());
    }
  });
}

void stopReadinessCheck() {
  {
    std::lock_guard lock(check.mutex);
    check.stopping = true;
    check.stopped.notify_all();
  }
  if (check.thread.joinable()) check.thread.join();
}

}  // namespace database
