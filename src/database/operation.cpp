// The operations: each one a sequence of steps on the client's worker (the driver calls are in
// operation_writes and operation_reads), the read retry, the documents shared with the worker,
// and the cursor handed to the caller.
#include "database/operation.h"

#include <cassert>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "database/connect.h"
#include "database/deadline.h"
#include "database/lease.h"
#include "database/operation_reads.h"
#include "database/operation_writes.h"
#include "metrics/metrics.h"

namespace database {
namespace {

// A document that the worker owns: the caller may return at its deadline while the worker
// still uses it.
class OwnedDocument {
 public:
  OwnedDocument() : copy_(bson_new()) {}
  explicit OwnedDocument(const bson_t& document) : copy_(bson_copy(&document)) {}
  ~OwnedDocument() { bson_destroy(copy_); }
  OwnedDocument(const OwnedDocument&) = delete;
  OwnedDocument& operator=(const OwnedDocument&) = delete;
  const bson_t* get() const { return copy_; }
  bson_t* get() { return copy_; }

 private:
  bson_t* copy_;
};

std::shared_ptr<const OwnedDocument> ownedCopy(const bson_t& document) {
  return std::make_shared<const OwnedDocument>(document);
}

}  // namespace

struct Operation::State {
  std::string name;
  // The driver cuts a name at its first NUL byte (and stops the process on an empty one); the
  // server refuses such names, so they fail here without reaching the driver.
  bool nameUsable;
  Lease lease;

  explicit State(std::string_view collectionName)
      : name(collectionName),
        nameUsable(!collectionName.empty() && collectionName.find('\0') == std::string_view::npos),
        lease(operationDeadline()) {}

  bool usable() const { return nameUsable && db.name; }
};

struct Cursor::State {
  Operation::State* operation;
  Batch batch;
  std::size_t handed = 0;  // of the batch's documents
  bson_t current;          // the view of the document handed out last
};

Operation::Operation(std::string_view collectionName)
    : state_(std::make_unique<State>(collectionName)) {}

Operation::~Operation() = default;

namespace {

// (Documents are named by their struct tag in coroutine parameters: the bson_t typedef carries
// an alignment attribute that the coroutine frame's copy of the parameter would drop.)

// On the worker: the collection named, taken from the pooled client when it last served the
// same one (taking it contacts no server).
void useCollection(LeaseState& held, const std::string& name) {
  PooledClient& pooled = *held.pooled;
  if (!pooled.collection || pooled.collectionName != name) {
    if (pooled.collection) mongoc_collection_destroy(pooled.collection);
    pooled.collection = mongoc_client_get_collection(held.client, db.name, name.c_str());
    pooled.collectionName = name;
  }
  held.collection = pooled.collection;
}

// One step of an operation: `job` on the worker, with the collection named.
template <typename Job>
core::Task<bool> step(Lease* lease, std::string name, Job job) {
  std::function<bool(LeaseState&)> inCollection = [name = std::move(name),
                                                   job = std::move(job)](LeaseState& held) {
    useCollection(held, name);
    return job(held);
  };
  const bool ok = co_await lease->step(std::move(inCollection));
  co_return ok;
}

// Runs a read (`attempt` on the lease's state) as a step, and once more after a retryable
// failure while the deadline has not passed. A retry first names a server again (until the
// deadline): the one that failed may have been replaced.
template <typename Attempt>
core::Task<bool> readWithRetry(Lease* lease, std::string name, Attempt attempt) {
  auto outcome = std::make_shared<Read>(Read::kFailed);
  const bool ran = co_await step(lease, name, [attempt, outcome](LeaseState& held) {
    *outcome = attempt(held);
    return true;
  });
  Read result = ran ? *outcome : Read::kFailed;  // not ran: no server, or given up at the deadline
  if (result == Read::kRetryable && !lease->abandoned() && !lease->expired()) {
    metrics::databaseRetry();
    auto retried = std::make_shared<Read>(Read::kFailed);
    const bool ranAgain = co_await step(
        lease, name, [attempt, retried, deadline = lease->deadline()](LeaseState& held) {
          if (!nameServer(held, deadline)) return true;
          *retried = attempt(held);
          return true;
        });
    result = ranAgain ? *retried : Read::kFailed;
  }
  co_return result == Read::kDone;
}

// A caller's document, named by pointer: the caller outlives the write.
struct CallersDocument {
  const bson_t* document;
};

// How a write's document reaches the worker: a caller's document is copied (the caller may
// leave at its deadline while the worker still uses it), a shared one is shared with it.
std::shared_ptr<const OwnedDocument> forWorker(CallersDocument caller) {
  return ownedCopy(*caller.document);
}
SharedDocument forWorker(SharedDocument document) { return document; }
SharedUpdateCommand forWorker(SharedUpdateCommand command) { return command; }
const bson_t* pointer(const SharedDocument& document) { return document.get(); }
const UpdateCommand* pointer(const SharedUpdateCommand& command) { return command.get(); }
const bson_t* pointer(const std::shared_ptr<const OwnedDocument>& document) {
  return document->get();
}

// Runs a write as a step, with documents that the worker holds too.
template <typename Write, typename... Documents>
core::Task<bool> runWrite(Lease* lease, std::string name, Write write, Documents... documents) {
  auto held = std::make_tuple(forWorker(std::move(documents))...);
  const bool ok = co_await step(lease, std::move(name), [write, held](LeaseState& state) {
    return std::apply([&](const auto&... document) { return write(state, pointer(document)...); },
                      held);
  });
  co_return ok;
}

}  // namespace

core::Task<bool> Operation::insertOne(SharedDocument document) {
  if (!document || !state_->usable()) co_return false;
  const bool ok = co_await runWrite(&state_->lease, state_->name, insertDocument, document);
  co_return ok;
}

core::Task<bool> Operation::findOne(const bson_t* filter, bson_t* found) {
  if (!state_->usable()) co_return false;
  // The attempt fills documents of its own: the caller may have left at its deadline while the
  // attempt still runs.
  struct Result {
    OwnedDocument filter;
    OwnedDocument found;
    bool matched = false;
    explicit Result(const bson_t& f) : filter(f) {}
  };
  auto result = std::make_shared<Result>(*filter);
  const auto attempt = [result](LeaseState& held) {
    return findFirst(held, result->filter.get(), result->found.get(), &result->matched);
  };
  const bool ok = co_await readWithRetry(&state_->lease, state_->name, attempt);
  if (!ok || !result->matched) co_return false;
  bson_reinit(found);
  bson_concat(found, result->found.get());
  co_return true;
}

core::Task<bool> Operation::updateOne(SharedUpdateCommand command) {
  if (!command || !command->finished() || command->collectionName() != state_->name)
    co_return false;
  if (!state_->usable()) co_return false;
  const bool ok = co_await runWrite(&state_->lease, state_->name, updateDocument, command);
  co_return ok;
}

core::Task<bool> Operation::deleteOne(const bson_t* filter) {
  if (!state_->usable()) co_return false;
  const bool ok =
      co_await runWrite(&state_->lease, state_->name, deleteDocument, CallersDocument{filter});
  co_return ok;
}

core::Task<std::unique_ptr<Cursor>> Operation::find(const bson_t* filter) {
  if (!state_->usable()) co_return nullptr;
  struct Result {
    OwnedDocument filter;
    Batch batch;
    explicit Result(const bson_t& f) : filter(f) {}
  };
  auto result = std::make_shared<Result>(*filter);
  const auto attempt = [result](LeaseState& held) {
    result->batch = Batch();  // a retry starts again
    return openCursor(held, result->filter.get(), &result->batch);
  };
  const bool ok = co_await readWithRetry(&state_->lease, state_->name, attempt);
  if (!ok) co_return nullptr;
  auto cursor = std::make_unique<Cursor::State>();
  cursor->operation = state_.get();
  cursor->batch = std::move(result->batch);
  co_return std::unique_ptr<Cursor>(new Cursor(std::move(cursor)));
}

Cursor::Cursor(std::unique_ptr<State> state) : state_(std::move(state)) {}

Cursor::~Cursor() = default;

core::Task<bool> Cursor::next(const bson_t** document) {
  State& state = *state_;
  if (state.handed < state.batch.size()) {
    state.batch.view(state.handed++, &state.current);
    *document = &state.current;
    co_return true;
  }
  if (state.batch.failed || state.batch.ended) co_return false;
  Lease& lease = state.operation->lease;
  if (lease.abandoned()) {
    state.batch.failed = true;
    co_return false;
  }
  auto fetched = std::make_shared<Batch>();
  const bool ran = co_await lease.step([fetched](LeaseState& held) {
    fetchBatch(held, fetched.get());
    return true;
  });
  state.batch = Batch();
  if (!ran) {
    // Given up at the deadline: the worker closes the cursor, and still owns `fetched`.
    state.batch.failed = true;
    co_return false;
  }
  state.batch = std::move(*fetched);
  state.handed = 0;
  if (state.batch.size() == 0) co_return false;
  state.batch.view(state.handed++, &state.current);
  *document = &state.current;
  co_return true;
}

bool Cursor::failed() const { return state_->batch.failed; }

core::Task<> Cursor::close() {
  State& state = *state_;
  Lease& lease = state.operation->lease;
  if (lease.abandoned() || !lease.state().cursor) co_return;
  (void)co_await lease.step([](LeaseState& held) {
    destroyCursor(held.client, held.cursor);
    held.cursor = nullptr;
    return true;
  });
  state.batch.ended = true;
}

}  // namespace database
