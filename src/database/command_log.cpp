// The command events' records and counts, on the thread that ran the command.
#include "database/command_log.h"

#include <cstring>

#include "database/command_metrics.h"
#include "database/diagnostic_log.h"
#include "metrics/metrics.h"

namespace database {
namespace {
// The innermost live watch of this thread, or null when none lives. The driver runs a command's
// callbacks on the thread that ran the command, so noteBatch reaches the right watch without a
// lock.
thread_local BatchWatch* tBatchWatch = nullptr;
}  // namespace

// Watches nest: the outer one is saved before this one takes its place, so they must end in
// reverse order, on the thread that made them.
BatchWatch::BatchWatch() : previous_(tBatchWatch) { tBatchWatch = this; }
BatchWatch::~BatchWatch() { tBatchWatch = previous_; }

// {cursor: {firstBatch | nextBatch: [...]}}: the array's length.
void noteBatch(const bson_t* reply) {
  BatchWatch* watch = tBatchWatch;
  // With no watch alive on this thread, the reply is not parsed at all.
  if (!watch || !reply) return;
  bson_iter_t cursor;
  bson_iter_t field;
  // A reply without a cursor document, such as a ping's, leaves the watch as it was, so an earlier
  // batch's length stays until reset() or the next batch.
  if (!bson_iter_init_find(&cursor, reply, "cursor") || !BSON_ITER_HOLDS_DOCUMENT(&cursor) ||
      !bson_iter_recurse(&cursor, &field)) {
    return;
  }
  while (bson_iter_next(&field)) {
    const char* key = bson_iter_key(&field);
    // The cursor's other fields, such as its id and namespace, are passed over wherever they
    // stand.
    if ((std::strcmp(key, "firstBatch") != 0 && std::strcmp(key, "nextBatch") != 0) ||
        !BSON_ITER_HOLDS_ARRAY(&field)) {
      continue;
    }
    bson_iter_t item;
    // An empty batch is noted as 0, which keeps it apart from the -1 of no batch; three documents
    // give 3.
    long length = 0;
    if (bson_iter_recurse(&field, &item)) {
      while (bson_iter_next(&item)) ++length;
    }
    // Only the innermost watch is told, and a later batch overwrites an earlier one.
    watch->length_ = length;
    // The whole reply's size, envelope included, hence an upper bound for its documents.
    watch->replyBytes_ = reply->len;
    return;
  }
}

namespace {

bool logsCommands() { return diagnosticLog().enabled(LogComponent::kCommand, LogLevel::kDebug); }

void commandStarted(const mongoc_apm_command_started_t* event) {
  const mongoc_host_list_t* host = mongoc_apm_command_started_get_host(event);
  diagnosticLog().write(
      LogRecord("Command started")
          .document("command", documentJson(mongoc_apm_command_started_get_command(event)))
          .text("databaseName", mongoc_apm_command_started_get_database_name(event))
          .text("commandName", mongoc_apm_command_started_get_command_name(event))
          .number("requestId", mongoc_apm_command_started_get_request_id(event))
          .number("operationId", mongoc_apm_command_started_get_operation_id(event))
          .number("serverConnectionId", mongoc_apm_command_started_get_server_connection_id(event))
          .text("serverHost", host->host)
          .number("serverPort", host->port));
}

void commandSucceeded(const mongoc_apm_command_succeeded_t* event) {
  // Comes before the early return below, since a cursor's step needs the length even with logging
  // and metrics off.
  noteBatch(mongoc_apm_command_succeeded_get_reply(event));
  if (logsCommands() || metrics::enabled()) countCommandSucceeded(event);
  if (!logsCommands()) return;  // registered for the metrics or the batches alone
  const mongoc_host_list_t* host = mongoc_apm_command_succeeded_get_host(event);
  // The driver gives durations in microseconds: 2500 is logged as 2.5.
  diagnosticLog().write(
      LogRecord("Command succeeded")
          .real("durationMS",
                static_cast<double>(mongoc_apm_command_succeeded_get_duration(event)) / 1000.0)
          .document("reply", documentJson(mongoc_apm_command_succeeded_get_reply(event)))
          .text("commandName", mongoc_apm_command_succeeded_get_command_name(event))
          .number("requestId", mongoc_apm_command_succeeded_get_request_id(event))
          .number("operationId", mongoc_apm_command_succeeded_get_operation_id(event))
          .text("serverHost", host->host)
          .number("serverPort", host->port));
}

void commandFailed(const mongoc_apm_command_failed_t* event) {
  // Counted before the record is built, because the count compares the stream's deadline with the
  // present time; it checks for itself whether metrics are on.
  countCommandFailed(event);
  if (!logsCommands()) return;  // registered for the metrics alone
  const mongoc_host_list_t* host = mongoc_apm_command_failed_get_host(event);
  bson_error_t error;
  mongoc_apm_command_failed_get_error(event, &error);
  diagnosticLog().write(
      LogRecord("Command failed")
          .real("durationMS",
                static_cast<double>(mongoc_apm_command_failed_get_duration(event)) / 1000.0)
          .text("failure", error.message)
          .text("commandName", mongoc_apm_command_failed_get_command_name(event))
          .number("requestId", mongoc_apm_command_failed_get_request_id(event))
          .number("operationId", mongoc_apm_command_failed_get_operation_id(event))
          .text("serverHost", host->host)
          .number("serverPort", host->port));
}

}  // namespace

void addCommandCallbacks(mongoc_apm_callbacks_t* callbacks) {
  // Decided once, at registration; commandStarted itself does not ask again.
  if (logsCommands()) mongoc_apm_set_command_started_cb(callbacks, commandStarted);
  mongoc_apm_set_command_succeeded_cb(callbacks, commandSucceeded);
  if (logsCommands() || metrics::enabled())
    mongoc_apm_set_command_failed_cb(callbacks, commandFailed);
}

}  // namespace database
