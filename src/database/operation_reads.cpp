// The reads' driver calls: the options of a find, the retryable failures, and the batches
// taken from a cursor exactly as far as its replies went.
#include "database/operation_reads.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>

#include "database/command_log.h"

namespace database {
namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace database
