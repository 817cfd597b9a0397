// The writes' driver calls: inserts and deletes through the bulk API, updates as a command or
// through the driver's retryable helper.
#include "database/operation_writes.h"

#include <cassert>
#include <cstdint>

namespace database {
namespace {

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

}  // namespace

bool insertDocument(LeaseState& held, const bson_t* document) {
  mongoc_bulk_operation_t* bulk = newWrite(held);
  bson_error_t error;
  return executeWrite(held, bulk,
                      mongoc_bulk_operation_insert_with_opts(bulk, document, nullptr, &error));
}

namespace {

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

}  // namespace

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

}  // namespace database
