// The operations: each one's driver calls, where they run (the caller's thread or the client's
// worker), the read retry, and the cursor handed to the caller.
#include "database/operation.h"

#include <cassert>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "database/connect.h"
#include "database/deadline.h"
#include "database/lease.h"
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

  // Set when the wait for a slot ended at the deadline: no operation runs after it.
  bool slotMissed = false;

  bool usable() const { return nameUsable && db.name && !slotMissed; }
  bool begin() { return usable() && lease.acquire() && lease.takeCollection(db.name, name); }
};

struct Cursor::State {
  Operation::State* operation;
  const bson_t* pending;  // the first document, fetched with the find itself
  bool failed = false;
  bool ended = false;
};

Operation::Operation(std::string_view collectionName)
    : state_(std::make_unique<State>(collectionName)) {}

Operation::~Operation() = default;

core::Task<bool> Operation::takeSlot() {
  if (!state_->usable()) co_return false;
  const bool taken = co_await state_->lease.takeSlot();
  state_->slotMissed = !taken;
  co_return taken;
}

namespace {

// (Documents are named by their struct tag in coroutine parameters: the bson_t typedef carries
// an alignment attribute that the coroutine frame's copy of the parameter would drop.)

// The driver calls of each operation, the same on either thread.

// Inserts and deletes go through the bulk API, a write path that takes a server id: the same
// commands, checks and outcome as the single-document helpers (false on a write error or a
// write concern error), but to the server that the lease named rather than one the driver
// selects again.
bool executeWrite(LeaseState& held, mongoc_bulk_operation_t* bulk, bool appended) {
  bool ok = false;
  if (appended) {
    mongoc_bulk_operation_set_hint(bulk, held.serverId);
    bson_t reply;
    bson_error_t error;
    ok = mongoc_bulk_operation_execute(bulk, &reply, &error) != 0;
    bson_destroy(&reply);
  }
  mongoc_bulk_operation_destroy(bulk);
  return ok;
}

mongoc_bulk_operation_t* newWrite(LeaseState& held) {
  assert(held.serverId != 0);  // the lease named the server
  bson_t opts;
  bson_init(&opts);
  (void)appendSession(held, &opts);
  mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(held.collection, &opts);
  bson_destroy(&opts);
  return bulk;
}

bool insertDocument(LeaseState& held, const bson_t* document) {
  mongoc_bulk_operation_t* bulk = newWrite(held);
  bson_error_t error;
  return executeWrite(held, bulk, mongoc_bulk_operation_insert_with_opts(bulk, document, nullptr, &error));
}

// An update's outcome is that of the driver's single-document helper: false when the command
// fails, or when its reply holds write errors or a write concern error.
bool hasWriteErrors(const bson_t& reply) {
  bson_iter_t element;
  if (bson_iter_init_find(&element, &reply, "writeConcernError")) return true;
  if (!bson_iter_init_find(&element, &reply, "writeErrors")) return false;
  if (!BSON_ITER_HOLDS_ARRAY(&element)) return true;
  bson_iter_t item;
  return bson_iter_recurse(&element, &item) && bson_iter_next(&item);
}

// To a stand-alone server, which never gets a retried write, the update goes as the command
// the caller built (update_command.h), sent as it is to the server id in its options: no copy
// of a large update is made on the way, and the driver selects no server. (The bulk API, the
// other path that takes a server id, would spell out upsert and multi.) Its statement travels
// in the command's body rather than in a document sequence of the message: the same to the
// server for one statement within the 16 MiB of a document.
bool sendUpdateCommand(LeaseState& held, const UpdateCommand& command) {
  bson_t opts;
  bson_init(&opts);
  BSON_APPEND_INT32(&opts, "serverId", static_cast<std::int32_t>(held.serverId));
  (void)appendSession(held, &opts);
  bson_t reply;
  bson_error_t error;
  const bool sent =
      mongoc_collection_write_command_with_opts(held.collection, &command.command(), &opts, &reply, &error);
  const bool ok = sent && !hasWriteErrors(reply);
  bson_destroy(&reply);
  bson_destroy(&opts);
  return ok;
}

// To a replica set or through mongos, the driver's single-document helper, the one path that
// sends a retryable write with its transaction number and the same statement: it selects its
// server itself, so it runs on the worker (Lease::runsHere), and its connection sends nothing
// after the deadline (deadline_stream.h). It copies the statement twice on the way.
bool updateRetryably(LeaseState& held, const UpdateCommand& command) {
  bson_t filter;
  bson_t update;
  if (!command.filterView(&filter) || !command.updateView(&update)) return false;
  bson_t opts;
  bson_init(&opts);
  (void)appendSession(held, &opts);
  bson_error_t error;
  const bool ok = mongoc_collection_update_one(held.collection, &filter, &update, &opts, nullptr, &error);
  bson_destroy(&opts);
  return ok;
}

bool updateDocument(LeaseState& held, const UpdateCommand* command) {
  assert(held.serverId != 0);  // the lease named the server
  return held.standalone ? sendUpdateCommand(held, *command) : updateRetryably(held, *command);
}

bool deleteDocument(LeaseState& held, const bson_t* filter) {
  mongoc_bulk_operation_t* bulk = newWrite(held);
  bson_error_t error;
  return executeWrite(held, bulk, mongoc_bulk_operation_remove_one_with_opts(bulk, filter, nullptr, &error));
}

// Options of a find: the extra ones given, and the server that the lease named.
struct FindOptions {
  bson_t opts;
  FindOptions(const LeaseState& held, bool onlyOne) {
    assert(held.serverId != 0);
    bson_init(&opts);
    if (onlyOne) {
      BSON_APPEND_INT64(&opts, "limit", 1);
      BSON_APPEND_BOOL(&opts, "singleBatch", true);
    }
    BSON_APPEND_INT32(&opts, "serverId", static_cast<std::int32_t>(held.serverId));
    (void)appendSession(held, &opts);
  }
  ~FindOptions() { bson_destroy(&opts); }
  FindOptions(const FindOptions&) = delete;
  FindOptions& operator=(const FindOptions&) = delete;
};

// The server errors that the MongoDB retryable-reads rules send once more.
constexpr std::int32_t kRetryableReadCodes[] = {
    6,      // HostUnreachable
    7,      // HostNotFound
    89,     // NetworkTimeout
    91,     // ShutdownInProgress
    189,    // PrimarySteppedDown
    262,    // ExceededTimeLimit
    9001,   // SocketException
    10107,  // NotWritablePrimary
    11600,  // InterruptedAtShutdown
    11602,  // InterruptedDueToReplStateChange
    13435,  // NotPrimaryNoSecondaryOk
    13436,  // NotPrimaryOrSecondary
};

// The outcome of one attempt at a read.
enum class Read { kDone, kFailed, kRetryable };

Read failedRead(mongoc_cursor_t* cursor) {
  bson_error_t error;
  const bson_t* reply = nullptr;
  mongoc_cursor_error_document(cursor, &error, &reply);
  if (error.domain == MONGOC_ERROR_STREAM) return Read::kRetryable;  // a network error
  bson_iter_t code;
  if (reply && bson_iter_init_find(&code, reply, "code") && BSON_ITER_HOLDS_NUMBER(&code)) {
    const std::int64_t value = bson_iter_as_int64(&code);
    for (const std::int32_t retryable : kRetryableReadCodes) {
      if (value == retryable) return Read::kRetryable;
    }
  }
  return Read::kFailed;
}

// Finds the first match and copies it into `found`; `matched` tells whether there was one.
Read findFirst(LeaseState& held, const bson_t* filter, bson_t* found, bool* matched) {
  const FindOptions options(held, true);
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(held.collection, filter, &options.opts, nullptr);
  const bson_t* document = nullptr;
  *matched = mongoc_cursor_next(cursor, &document);
  if (*matched) {
    bson_reinit(found);
    bson_concat(found, document);
  }
  bson_error_t error;
  const Read outcome = !*matched && mongoc_cursor_error(cursor, &error) ? failedRead(cursor) : Read::kDone;
  // A single batch: the server has closed its cursor already, and nothing is sent.
  destroyCursor(held.client, cursor);
  return outcome;
}

// Opens the cursor of a find and fetches its first batch; the first document (or nullptr at
// the end) in `first`.
Read openCursor(LeaseState& held, const bson_t* filter, const bson_t** first) {
  if (held.cursor) destroyCursor(held.client, held.cursor);  // a second find replaces the first
  const FindOptions options(held, false);
  held.cursor = mongoc_collection_find_with_opts(held.collection, filter, &options.opts, nullptr);
  *first = nullptr;
  if (mongoc_cursor_next(held.cursor, first)) return Read::kDone;
  bson_error_t error;
  if (!mongoc_cursor_error(held.cursor, &error)) return Read::kDone;  // an empty result
  const Read outcome = failedRead(held.cursor);
  destroyCursor(held.client, held.cursor);
  held.cursor = nullptr;
  return outcome;
}

// Runs a read attempt on the client's worker, the caller suspended meanwhile. A retry first
// names a server again (until the deadline): the one that failed may have been replaced.
// (These coroutines take the lease as a pointer: its Operation outlives them.)
template <typename Attempt>
core::Task<Read> readOnWorker(Lease* lease, Attempt attempt, bool retry) {
  auto outcome = std::make_shared<Read>(Read::kFailed);
  std::function<bool(LeaseState&)> job = [attempt, outcome, retry, deadline = lease->deadline()](LeaseState& held) {
    if (retry && !nameServer(held, deadline)) return true;
    *outcome = attempt(held);
    return true;
  };
  const bool ran = co_await lease->runOnWorker(std::move(job));
  co_return ran ? *outcome : Read::kFailed;  // not ran: given up at the deadline
}

// Runs a read (`attempt` on the lease's state) on the caller's thread when it can, else on
// the client's worker, and once more on the worker after a retryable failure while the
// deadline has not passed. The retry may have to wait for a server, or open a connection to
// a new one, so it never runs on the caller's thread.
template <typename Attempt>
core::Task<bool> readWithRetry(Lease* lease, Attempt attempt) {
  Read outcome = Read::kFailed;
  if (lease->runsHere(Lease::Work::kRead)) {
    const Lease::OnThisThread here(*lease);
    outcome = attempt(lease->state());
  } else {
    const Read onWorker = co_await readOnWorker(lease, attempt, false);
    outcome = onWorker;
  }
  if (outcome == Read::kRetryable && !lease->abandoned() && !lease->expired()) {
    metrics::databaseRetry();
    const Read retried = co_await readOnWorker(lease, attempt, true);
    outcome = retried;
  }
  co_return outcome == Read::kDone;
}

// A caller's document, named by pointer: the caller outlives the write.
struct CallersDocument {
  const bson_t* document;
};

// How a write's document reaches the driver on either thread: a caller's document is copied
// for the worker, a shared one is shared with it.
std::shared_ptr<const OwnedDocument> forWorker(CallersDocument caller) { return ownedCopy(*caller.document); }
SharedDocument forWorker(SharedDocument document) { return document; }
SharedUpdateCommand forWorker(SharedUpdateCommand command) { return command; }
const bson_t* pointer(CallersDocument caller) { return caller.document; }
const bson_t* pointer(const SharedDocument& document) { return document.get(); }
const UpdateCommand* pointer(const SharedUpdateCommand& command) { return command.get(); }
const bson_t* pointer(const std::shared_ptr<const OwnedDocument>& document) { return document->get(); }

// Runs a write on the caller's thread when it can, with the caller's documents; else on the
// client's worker, with documents that the worker holds too, the caller suspended meanwhile.
template <typename Write, typename... Documents>
core::Task<bool> runWrite(Lease* lease, Lease::Work work, Write write, Documents... documents) {
  if (lease->runsHere(work)) {
    const Lease::OnThisThread here(*lease);
    co_return write(lease->state(), pointer(documents)...);
  }
  std::function<bool(LeaseState&)> job =
      [write, held = std::make_tuple(forWorker(std::move(documents))...)](LeaseState& state) {
        return std::apply([&](const auto&... document) { return write(state, pointer(document)...); }, held);
      };
  const bool ok = co_await lease->runOnWorker(std::move(job));
  co_return ok;
}

}  // namespace

core::Task<bool> Operation::insertOne(SharedDocument document) {
  if (!document || !state_->begin()) co_return false;
  const bool ok = co_await runWrite(&state_->lease, Lease::Work::kWrite, insertDocument, document);
  co_return ok;
}

core::Task<bool> Operation::findOne(const bson_t* filter, bson_t* found) {
  if (!state_->begin()) co_return false;
  // The attempt fills documents of its own: on the worker, the caller may have left at its
  // deadline while the attempt still runs.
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
  const bool ok = co_await readWithRetry(&state_->lease, attempt);
  if (!ok || !result->matched) co_return false;
  bson_reinit(found);
  bson_concat(found, result->found.get());
  co_return true;
}

core::Task<bool> Operation::updateOne(SharedUpdateCommand command) {
  if (!command || !command->finished() || command->collectionName() != state_->name) co_return false;
  if (!state_->begin()) co_return false;
  const bool ok = co_await runWrite(&state_->lease, Lease::Work::kWrite, updateDocument, command);
  co_return ok;
}

core::Task<bool> Operation::deleteOne(const bson_t* filter) {
  if (!state_->begin()) co_return false;
  const bool ok = co_await runWrite(&state_->lease, Lease::Work::kWrite, deleteDocument, CallersDocument{filter});
  co_return ok;
}

core::Task<std::unique_ptr<Cursor>> Operation::find(const bson_t* filter) {
  if (!state_->begin()) co_return nullptr;
  struct Result {
    OwnedDocument filter;
    const bson_t* first = nullptr;
    explicit Result(const bson_t& f) : filter(f) {}
  };
  auto result = std::make_shared<Result>(*filter);
  const auto attempt = [result](LeaseState& held) { return openCursor(held, result->filter.get(), &result->first); };
  const bool ok = co_await readWithRetry(&state_->lease, attempt);
  if (!ok) co_return nullptr;
  auto cursor = std::make_unique<Cursor::State>();
  cursor->operation = state_.get();
  cursor->pending = result->first;
  cursor->ended = result->first == nullptr;
  co_return std::unique_ptr<Cursor>(new Cursor(std::move(cursor)));
}

Cursor::Cursor(std::unique_ptr<State> state) : state_(std::move(state)) {}

Cursor::~Cursor() {
  Lease& lease = state_->operation->lease;
  if (lease.abandoned()) return;
  mongoc_cursor_t* cursor = lease.state().cursor;
  if (!cursor) return;
  if (mongoc_cursor_get_id(cursor) == 0) {
    // Nothing to tell the server: no need to leave this thread.
    mongoc_cursor_destroy(cursor);
    lease.state().cursor = nullptr;
    return;
  }
  lease.run([](LeaseState& held) {
    destroyCursor(held.client, held.cursor);
    held.cursor = nullptr;
    return true;
  });
}

// Runs on the caller's thread: documents already received come without any wait, and a further
// batch is fetched under the deadline by the client's streams.
bool Cursor::next(const bson_t** document) {
  State& state = *state_;
  if (state.failed || state.ended) return false;
  if (state.pending) {
    *document = state.pending;
    state.pending = nullptr;
    return true;
  }
  Lease& lease = state.operation->lease;
  if (lease.abandoned()) {
    state.failed = true;
    return false;
  }
  mongoc_cursor_t* cursor = lease.state().cursor;
  bson_error_t error;
  // The driver stops at an empty batch even while the server's cursor lives; ask again. Each
  // getMore runs under the deadline, so the loop ends at the latest when that passes.
  do {
    if (mongoc_cursor_next(cursor, document)) return true;
  } while (!mongoc_cursor_error(cursor, &error) && mongoc_cursor_get_id(cursor) != 0);
  if (mongoc_cursor_error(cursor, &error)) {
    state.failed = true;
  } else {
    state.ended = true;
  }
  return false;
}

bool Cursor::failed() const { return state_->failed; }

}  // namespace database
