// The operations: each one's driver calls, where they run (the caller's thread or the client's
// worker), the read retry, and the cursor handed to the caller.
#include "database/operation.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "database/command_log.h"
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

  bool usable() const { return nameUsable && db.name; }
};

// Documents received for the caller, owned by this layer: the driver's own pointers last only
// until its next call, which runs on the worker. They are kept one after the other in one
// buffer, as they came: a list of many small products costs its bytes, not an allocation each.
struct Batch {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> starts;  // where each document begins in `bytes`
  bool ended = false;               // no document after these: the cursor is closed
  bool failed = false;              // a failed batch: the cursor is closed

  void add(const bson_t& document) {
    const std::uint8_t* data = bson_get_data(&document);
    starts.push_back(bytes.size());
    bytes.insert(bytes.end(), data, data + document.len);
  }
  std::size_t size() const { return starts.size(); }
  // A view of document `i`, valid while the batch lives unchanged.
  void view(std::size_t i, bson_t* document) const {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : bytes.size();
    (void)bson_init_static(document, bytes.data() + starts[i], end - starts[i]);
  }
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
  mongoc_bulk_operation_t* bulk =
      mongoc_collection_create_bulk_operation_with_opts(held.collection, &opts);
  bson_destroy(&opts);
  return bulk;
}

bool insertDocument(LeaseState& held, const bson_t* document) {
  mongoc_bulk_operation_t* bulk = newWrite(held);
  bson_error_t error;
  return executeWrite(held, bulk,
                      mongoc_bulk_operation_insert_with_opts(bulk, document, nullptr, &error));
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
  const bool sent = mongoc_collection_write_command_with_opts(held.collection, &command.command(),
                                                              &opts, &reply, &error);
  const bool ok = sent && !hasWriteErrors(reply);
  bson_destroy(&reply);
  bson_destroy(&opts);
  return ok;
}

// To a replica set or through mongos, the driver's single-document helper, the one path that
// sends a retryable write with its transaction number and the same statement: it selects its
// server itself, and its connection sends nothing
// after the deadline (deadline_stream.h). It copies the statement twice on the way.
bool updateRetryably(LeaseState& held, const UpdateCommand& command) {
  bson_t filter;
  bson_t update;
  if (!command.filterView(&filter) || !command.updateView(&update)) return false;
  bson_t opts;
  bson_init(&opts);
  (void)appendSession(held, &opts);
  bson_error_t error;
  const bool ok =
      mongoc_collection_update_one(held.collection, &filter, &update, &opts, nullptr, &error);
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
  return executeWrite(held, bulk,
                      mongoc_bulk_operation_remove_one_with_opts(bulk, filter, nullptr, &error));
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
  mongoc_cursor_t* cursor =
      mongoc_collection_find_with_opts(held.collection, filter, &options.opts, nullptr);
  const bson_t* document = nullptr;
  *matched = mongoc_cursor_next(cursor, &document);
  if (*matched) {
    bson_reinit(found);
    bson_concat(found, document);
  }
  bson_error_t error;
  const Read outcome =
      !*matched && mongoc_cursor_error(cursor, &error) ? failedRead(cursor) : Read::kDone;
  // A single batch: the server has closed its cursor already, and nothing is sent.
  destroyCursor(held.client, cursor);
  return outcome;
}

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

// On the worker, after a cursor has handed out `first`: copies it and the rest of its batch,
// as many as the reply held (BatchWatch), so that the driver is not asked for more. Closes
// the cursor when the server has and nothing is left.
void takeBatch(LeaseState& held, const bson_t* first, const BatchWatch& watch, Batch* batch) {
  batch->bytes.reserve(watch.replyBytes());
  if (watch.length() > 0) batch->starts.reserve(static_cast<std::size_t>(watch.length()));
  batch->add(*first);
  const bson_t* document = nullptr;
  // Unknown length: the first alone; the next step asks the driver again.
  for (long i = 1; i < watch.length() && mongoc_cursor_next(held.cursor, &document); ++i) {
    batch->add(*document);
  }
  if (watch.length() >= 0 && mongoc_cursor_get_id(held.cursor) == 0) {
    bson_error_t error;
    if (!mongoc_cursor_error(held.cursor, &error)) {
      // Every document received, and the server closed its cursor: nothing to tell it.
      mongoc_cursor_destroy(held.cursor);
      held.cursor = nullptr;
      batch->ended = true;
    }
  }
  // The next getMore asks for about 2 MiB of documents of this batch's size, not a server's
  // 16 MiB: a list holds its batch beside the text it is writing, and the driver's reply
  // beside the batch while it is copied.
  if (held.cursor != nullptr && batch->size() > 0) {
    constexpr std::size_t kBatchBytes = 2 * 1024 * 1024;
    const std::size_t average = batch->bytes.size() / batch->size() + 1;
    mongoc_cursor_set_batch_size(
        held.cursor, static_cast<std::uint32_t>(std::max<std::size_t>(1, kBatchBytes / average)));
  }
}

// On the worker: closes the cursor after its end or its failure.
void closeAtEnd(LeaseState& held, Batch* batch, bool failed) {
  (failed ? batch->failed : batch->ended) = true;
  destroyCursor(held.client, held.cursor);
  held.cursor = nullptr;
}

// Opens the cursor of a find and takes its first batch.
Read openCursor(LeaseState& held, const bson_t* filter, Batch* batch) {
  if (held.cursor) destroyCursor(held.client, held.cursor);  // a second find replaces the first
  const FindOptions options(held, false);
  held.cursor = mongoc_collection_find_with_opts(held.collection, filter, &options.opts, nullptr);
  BatchWatch watch;
  const bson_t* first = nullptr;
  if (mongoc_cursor_next(held.cursor, &first)) {
    takeBatch(held, first, watch, batch);
    return Read::kDone;
  }
  bson_error_t error;
  if (!mongoc_cursor_error(held.cursor, &error)) {  // an empty result
    closeAtEnd(held, batch, false);
    return Read::kDone;
  }
  const Read outcome = failedRead(held.cursor);
  destroyCursor(held.client, held.cursor);
  held.cursor = nullptr;
  return outcome;
}

// The next batch: getMore while the cursor id is not 0. The driver stops at an empty batch
// even while the server's cursor lives; ask again. Each getMore runs under the deadline, so
// the loop ends at the latest when that passes.
void fetchBatch(LeaseState& held, Batch* batch) {
  BatchWatch watch;
  bson_error_t error;
  const bson_t* document = nullptr;
  do {
    watch.reset();
    if (mongoc_cursor_next(held.cursor, &document)) {
      takeBatch(held, document, watch, batch);
      return;
    }
  } while (!mongoc_cursor_error(held.cursor, &error) && mongoc_cursor_get_id(held.cursor) != 0);
  closeAtEnd(held, batch, mongoc_cursor_error(held.cursor, &error));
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
