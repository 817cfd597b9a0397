// The process-wide client behind `db`: the driver's client pool plus the catalogue database's
// name. Driver objects other than the pool belong to one thread at a time, so a piece of work
// leases a pooled client and gives it back on every way out.
//
// A lease runs under one deadline. Taking it waits, until the deadline at most, for one of the
// 100 client slots (in arrival order), then for a server fit for primary reads and writes.
//
// Its driver work runs on the caller's own thread when nothing the driver may do for it can
// block past the deadline (runsHere): the client already holds a ready connection to the one
// server that takes the work, so there is no handshake to wait for; reads name that server by
// id, so the driver selects no server (the driver retries no read: see operation.cpp); writes
// go there only when it is a stand-alone server, which never gets a retried write; every read
// and write on the connection stops at the deadline.
//
// Otherwise the work runs on the client's own worker thread (started for the work, gone when
// the client has none) while the caller waits until the deadline at most, suspended without a
// thread when it is a coroutine under a Resumer: a connection handshake or the driver's own
// server selection may take longer than the deadline, and must not be cut short (see
// deadline_stream.h), but the caller never waits past it. A lease given up at its deadline is finished by the worker, which gives
// the client back once its last step is over.
#pragma once

#include <mongoc/mongoc.h>

#include "database/deadline_stream.h"
#include "service/task.h"

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace database {

using Deadline = std::chrono::steady_clock::time_point;

inline constexpr char kConnectionString[] = "mongodb://127.0.0.1:27017";
inline constexpr char kDatabaseName[] = "rozavuvada_vora";
inline constexpr int kMaxPooledClients = 100;

// `db`: the handle of the catalogue database on the pooled client, empty until start-up has
// proven the server reachable. Set once before the listener opens and only read afterwards;
// every operation takes its collection from it.
struct DatabaseHandle {
  const char* name = nullptr;
};
extern DatabaseHandle db;

// Creates the pool (settings, monitoring callbacks, the diagnostic log from the environment).
// Contacts no server. False with `error` set when the client cannot be created.
bool createClientPool(std::string* error);

// Starts the driver's background monitoring (it begins with the pool's first client) and the
// helper that prods it while someone waits for a server.
void startMonitoring();

struct LeaseState;

class Lease {
 public:
  explicit Lease(Deadline deadline);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Takes a client slot and its pooled client, waiting in arrival order until the deadline:
  // suspended, holding no thread, under a current Resumer (service/suspension.h). False at the
  // deadline or without a pool. acquire() after it waits for no slot.
  service::Task<bool> takeSlot();

  // Takes a client slot (unless takeSlot did), a pooled client and waits for a usable server,
  // each until the deadline. Cheap when already acquired. False at the deadline or without a
  // pool.
  bool acquire();

  enum class Work { kRead, kWrite };

  // After acquire: true when `work` may run on the calling thread (see the top of this file),
  // inside an OnThisThread scope, with state().serverId naming the server for reads.
  bool runsHere(Work work);

  // While it lives, connections that the client opens obey the deadline (connect and handshake).
  class OnThisThread {
   public:
    explicit OnThisThread(Lease& lease);
    ~OnThisThread();
    OnThisThread(const OnThisThread&) = delete;
    OnThisThread& operator=(const OnThisThread&) = delete;

   private:
    ClientStreams& streams_;
  };

  // Runs `job` on the client's worker and waits for it until the deadline. False when the job
  // failed or the deadline passed first; after the latter the lease is given up, every further
  // call fails and the worker gives the client back when the job ends.
  bool run(std::function<bool(LeaseState&)> job);

  // `co_await runOnWorker(job)`: run() with the caller suspended, holding no thread, under a
  // current Resumer (service/suspension.h); the worker or the deadline resumes it. Without a
  // Resumer the caller's thread waits, as in run().
  class WorkerRun {
   public:
    WorkerRun(Lease& lease, std::function<bool(LeaseState&)> job) : lease_(lease), job_(std::move(job)) {}
    bool await_ready();
    void await_suspend(std::coroutine_handle<> caller);
    bool await_resume();

   private:
    Lease& lease_;
    std::function<bool(LeaseState&)> job_;
    std::shared_ptr<struct Handoff> handoff_;
    bool ok_ = false;
  };
  WorkerRun runOnWorker(std::function<bool(LeaseState&)> job) { return WorkerRun(*this, std::move(job)); }

  // Takes the named collection of `database` for this lease (after acquire). False when the
  // database handle is not set.
  bool takeCollection(const DatabaseHandle& database, const std::string& name);

  bool abandoned() const { return abandoned_; }
  bool expired() const { return std::chrono::steady_clock::now() >= deadline_; }
  // Only between jobs and while not abandoned: the state the jobs work on.
  LeaseState& state() { return *state_; }

 private:
  void checkOut();

  Deadline deadline_;
  std::shared_ptr<LeaseState> state_;
  bool acquired_ = false;
  bool abandoned_ = false;
};

// What a lease holds; released by whichever side ends last.
struct LeaseState {
  struct PooledClient* pooled = nullptr;
  mongoc_client_t* client = nullptr;
  mongoc_collection_t* collection = nullptr;
  mongoc_cursor_t* cursor = nullptr;
  std::uint32_t serverId = 0;  // the server reads go to on the caller's thread; 0: the driver's choice
};

// Closes a cursor: first re-establishes the connection to the cursor's server if a failed
// batch dropped it, so that closing it does not make the driver mark the server Unknown.
void destroyCursor(mongoc_client_t* client, mongoc_cursor_t* cursor);

}  // namespace database
