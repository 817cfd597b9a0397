// Start-up's database step: the pooled client, connected and proven by a ping.
#pragma once

#include <optional>
#include <string>

namespace database {

// Why start-up could not reach the database: the fixed message of the failed step ("Error
// creating MongoDB client:", "Could not connect to MongoDB:") and the error's text.
struct StartupFailure {
  const char* message;
  std::string errorText;
};

// Creates the client for mongodb://127.0.0.1:27017, pings the server under one 10-second
// deadline and keeps the handle of the catalogue database. Writes nothing: the caller reports
// a failure through the fatal log.
[[nodiscard]] std::optional<StartupFailure> connectToMongoDB();

}  // namespace database
