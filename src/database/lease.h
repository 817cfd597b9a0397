// A lease: one piece of database work's hold on a request permit, a pooled client and the
// server its driver calls name, all under one deadline (deadline.h), given back on every way out.
//
// The work is a sequence of steps (co_await step(job)), and the step is the only door to the
// driver: every libmongoc call of the work runs in a job on the pooled client's worker
// (client_worker.h), while the request waits suspended, holding no thread, until the step ends
// or its deadline passes, whichever settles first. The first step also waits, suspended and in
// arrival order, for one of the request permits, and takes a pooled client; both are held for
// the lease's life. Its job first waits, until the deadline at most, for a server fit for
// primary reads and writes, which the lease names for all its steps (server_lookup.h): reads,
// cursors, inserts, deletes, updates to a stand-alone server and start-up's ping go to it
// without the driver selecting a server. Only an update to a replica set or through mongos
// and the driver's retry of a write there select again.
//
// Every command runs in the pooled client's own session (appendSession), never in one that the
// driver starts for it: starting a session makes the driver run its own server selection, for
// up to its 5 s time-out, whenever it knows no data-bearing server at that moment. The worker
// starts a client's session before a step's job, with causal consistency off, as the driver's
// own sessions are.
//
// A lease given up at its deadline is finished by the worker, which gives the client and the
// permit back once its last step is over; so does a lease that ends with a cursor still open.
#pragma once

#include <mongoc/mongoc.h>

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/task.h"
#include "database/client_pool.h"
#include "database/deadline.h"
#include "database/server_lookup.h"

namespace database {

class Handoff;

// What a lease holds; released by whichever side ends last.
struct LeaseState {
  PooledClient* pooled = nullptr;
  mongoc_client_t* client = nullptr;
  mongoc_collection_t* collection = nullptr;  // the pooled client's, set by an operation's step
  mongoc_cursor_t* cursor = nullptr;
  std::uint32_t serverId = 0;  // the server that every driver call of the lease names
  bool standalone = false;     // that server is a stand-alone one: no write of ours is retried
  // Set on the worker once a server is named: from then on an expiry is a wait for its answer.
  std::atomic<bool> named{false};
};

// On the worker: waits, until the deadline, for a server fit for primary reads and writes and
// names it in `held.serverId`. Empty at the deadline.
std::optional<ServerChoice> nameServer(LeaseState& held, Deadline deadline);

// Adds the pooled client's session to the options of a driver call; true when there is none
// (the server offers no sessions).
bool appendSession(const LeaseState& held, bson_t* opts);

// On the worker: closes a cursor, first re-establishing the connection to the cursor's server
// if a failed batch dropped it, so that closing it does not make the driver mark the server
// Unknown.
void destroyCursor(mongoc_client_t* client, mongoc_cursor_t* cursor);

class Lease {
 public:
  // kNo: work of the service's own (the readiness check), left out of the requests' deadline
  // count.
  enum class Counted { kYes, kNo };
  explicit Lease(Deadline deadline, Counted counted = Counted::kYes);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  using Job = std::function<bool(LeaseState&)>;

  // One step: `job` on the client's worker, the caller suspended until it ends or the deadline
  // passes. The first step takes the permit and the client, and its job names the server
  // first. False when no permit or no server came in time, when the job failed, or at the
  // deadline; after the latter the lease is given up, every further step fails and the worker
  // gives the client back when the job ends. Awaited only under a current Resumer
  // (core/suspension.h).
  core::Task<bool> step(Job job);

  bool abandoned() const { return abandoned_; }
  bool expired() const { return std::chrono::steady_clock::now() >= deadline_; }
  Deadline deadline() const { return deadline_; }
  // Only between steps and while not abandoned: the state the jobs work on.
  LeaseState& state();

 private:
  class OnWorker;
  core::Task<bool> takePermit();

  Deadline deadline_;
  std::shared_ptr<LeaseState> state_;
  bool abandoned_ = false;
  Counted counted_;
};

}  // namespace database
