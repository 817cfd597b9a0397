// Which server takes a lease's work. This layer picks it, from the driver's own description of
// the deployment, and the driver calls of a request name it (reads by serverId, inserts and
// deletes by the bulk API's server id, cursors follow their server): the driver then selects
// no server itself, so they never wait for the driver's selection time-out; our own wait for a
// usable server ends at the request's deadline (lease.h).
#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <string>

namespace database {

struct ServerChoice {
  std::uint32_t id = 0;  // the driver's server id; 0: no usable server in the driver's view
  bool standalone = false;
  std::string address;  // host:port
};

// One pooled client's lookup, kept for as long as what the topology monitor knows is unchanged.
class ServerLookup {
 public:
  // The server fit for primary reads and writes (topology.h's rule). Among several (routers of
  // a sharded cluster) the driver's own rule: one of those within the local threshold of the
  // nearest, at random. A failed lookup is not kept: the driver's description may lag the
  // monitor's events by a moment.
  const ServerChoice& find(mongoc_client_t* client);

 private:
  static constexpr std::uint64_t kNever = ~std::uint64_t{0};
  std::uint64_t generation_ = kNever;
  ServerChoice choice_;
};

}  // namespace database
