// Start-up's database step: the pooled client, connected and proven by a ping.
#pragma once

namespace database {

// Creates the client for mongodb://127.0.0.1:27017, pings the server under one 10-second
// deadline, keeps the handle of the catalogue database and writes the success line. Every
// failure ends the process through the fatal log with status 1.
void connectToMongoDB();

}  // namespace database
