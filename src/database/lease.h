// A lease: one piece of database work's hold on a client slot, a pooled client and the server
// its driver calls name, all under one deadline (deadline.h), given back on every way out.
//
// Taking it waits, until the deadline at most, for one of the client slots (in arrival order),
// then for a server fit for primary reads and writes, which the lease names (server_lookup.h):
// reads, cursors, inserts, deletes, updates to a stand-alone server and start-up's ping go to
// it without the driver selecting a server, so none of them waits for the driver's own
// selection time-out on the caller's thread. Only an update to a replica set or through mongos
// and the driver's retry of a write there select again, on the worker.
//
// Every command runs in the pooled client's own session (appendSession), never in one that the
// driver starts for it: starting a session makes the driver run its own server selection, for
// up to its 5 s time-out, whenever it knows no data-bearing server at that moment, as after a
// server turned Unknown between our check and the command. Only the worker starts a client's
// session, with causal consistency off, as the driver's own sessions are.
//
// Its driver work runs on the caller's own thread when nothing the driver may do for it can
// block past the deadline (runsHere): the client has its session and already holds a ready
// connection to the named server, so there is no handshake to wait for, and the work is a
// read (retried, if at all, by the operation) or a write that names its server to a
// stand-alone server (which never gets the driver's retry, a step that selects a server
// again); every read and write on the connection stops at the deadline.
//
// Otherwise the work runs on the client's worker (client_worker.h) while the caller waits until
// the deadline at most, suspended without a thread when it is a coroutine under a Resumer: a
// connection handshake must not be cut short (see deadline_stream.h), but the caller never
// waits past the deadline, and the connection sends nothing after it. A lease given up at its
// deadline is finished by the worker, which gives the client back once its last step is over.
#pragma once

#include <mongoc/mongoc.h>

#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "database/client_pool.h"
#include "database/deadline.h"
#include "database/server_lookup.h"
#include "core/task.h"

namespace database {

// What a lease holds; released by whichever side ends last.
struct LeaseState {
  PooledClient* pooled = nullptr;
  mongoc_client_t* client = nullptr;
  mongoc_collection_t* collection = nullptr;
  mongoc_cursor_t* cursor = nullptr;
  std::uint32_t serverId = 0;  // the server that every driver call of the lease names
  bool standalone = false;     // that server is a stand-alone one: no write of ours is retried
};

// Waits, until the deadline, for a server fit for primary reads and writes and names it in
// `held.serverId`; safe on the worker after the caller has left. Empty at the deadline.
std::optional<ServerChoice> nameServer(LeaseState& held, Deadline deadline);

// Adds the pooled client's session to the options of a driver call; true when there is none
// (the server offers no sessions, or the worker has not started it yet).
bool appendSession(const LeaseState& held, bson_t* opts);

// Closes a cursor: first re-establishes the connection to the cursor's server if a failed
// batch dropped it, so that closing it does not make the driver mark the server Unknown.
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

  // Takes a client slot and its pooled client, waiting in arrival order until the deadline:
  // suspended, holding no thread, under a current Resumer (core/suspension.h). False at the
  // deadline or without a pool. acquire() after it waits for no slot.
  core::Task<bool> takeSlot();

  // Takes a client slot (unless takeSlot did) and a pooled client, then names a usable server
  // (nameServer), each until the deadline. Cheap when already acquired. False at the
  // deadline or without a pool.
  bool acquire();

  // A read, or a write that names its server (the driver may still retry it to a replica set
  // or mongos, selecting again: such a write runs on the worker).
  enum class Work { kRead, kWrite };

  // After acquire: true when `work` may run on the calling thread (see the top of this file),
  // inside an OnThisThread scope.
  bool runsHere(Work work);

  // While it lives, connections that the client opens obey the deadline (connect and handshake).
  class OnThisThread {
   public:
    explicit OnThisThread(Lease& lease);
    ~OnThisThread();
    OnThisThread(const OnThisThread&) = delete;
    OnThisThread& operator=(const OnThisThread&) = delete;

   private:
    PooledClient& pooled_;
  };

  using Job = std::function<bool(LeaseState&)>;

  // Runs `job` on the client's worker and waits for it until the deadline. False when the job
  // failed or the deadline passed first; after the latter the lease is given up, every further
  // call fails and the worker gives the client back when the job ends.
  bool run(Job job);

  // `co_await runOnWorker(job)`: run() with the caller suspended, holding no thread, under a
  // current Resumer (core/suspension.h); the worker or the deadline resumes it. Without a
  // Resumer the caller's thread waits, as in run().
  class WorkerRun {
   public:
    WorkerRun(Lease& lease, Job job) : lease_(lease), job_(std::move(job)) {}
    bool await_ready();
    void await_suspend(std::coroutine_handle<> caller);
    bool await_resume();

   private:
    Lease& lease_;
    Job job_;
    std::shared_ptr<Handoff> handoff_;
    bool ok_ = false;
  };
  WorkerRun runOnWorker(Job job) { return WorkerRun(*this, std::move(job)); }

  // Takes the named collection of the database `databaseName` for this lease (after acquire).
  // False when no database is named.
  bool takeCollection(const char* databaseName, const std::string& name);

  bool abandoned() const { return abandoned_; }
  bool expired() const { return std::chrono::steady_clock::now() >= deadline_; }
  Deadline deadline() const { return deadline_; }
  // Only between jobs and while not abandoned: the state the jobs work on.
  LeaseState& state();

 private:
  void checkOut();

  Deadline deadline_;
  std::shared_ptr<LeaseState> state_;
  ServerChoice server_;
  bool acquired_ = false;
  bool abandoned_ = false;
  Counted counted_;
};

}  // namespace database
