// Start-up's database step: the pooled client, connected and proven by a ping.
#pragma once

#include <optional>
#include <string>

#include "database/connection_settings.h"

namespace database {

// `db`: the handle of the catalogue database, empty until start-up has proven the server
// reachable. Set once before the listener opens and only read afterwards; every operation
// takes its collection from it.
struct DatabaseHandle {
  const char* name = nullptr;
};
extern DatabaseHandle db;

// Why start-up could not reach the database: the fixed message of the failed step ("Error
// creating MongoDB client:", "Could not connect to MongoDB:") and the error's text.
struct StartupFailure {
  const char* message;
  std::string errorText;
};

// Creates the client for `connectionString` (mongodb://127.0.0.1:27017 unless the operator
// gave one; see connection_settings.h), pings the server under one 10-second
// deadline and keeps the handle of the catalogue database. Writes nothing: the caller reports
// a failure through the fatal log.
[[nodiscard]] std::optional<StartupFailure> connectToMongoDB(
    const std::string& connectionString = kDefaultConnectionString);

}  // namespace database
