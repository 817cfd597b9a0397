// The driver calls of the writes, made on the client's worker in a step of the lease
// (lease.h), to the server that the lease named.
#pragma once

#include <bson/bson.h>

#include "database/lease.h"
#include "database/update_command.h"

namespace database {

// insert {ordered: true, documents: [document]}; false on a write error or a write concern
// error.
bool insertDocument(LeaseState& held, const bson_t* document);
// update {ordered: true, updates: [{q, u}]}: to a stand-alone server the command as built,
// elsewhere the driver's retryable update; false when it fails or its reply holds write errors
// or a write concern error.
bool updateDocument(LeaseState& held, const UpdateCommand* command);
// delete {ordered: true, deletes: [{q: filter, limit: int32 1}]}, with the same outcome.
bool deleteDocument(LeaseState& held, const bson_t* filter);

}  // namespace database
