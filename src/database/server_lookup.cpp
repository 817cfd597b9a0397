// The server lookup: the driver's server descriptions, filtered by the one usability rule.
#include "database/server_lookup.h"

#include <algorithm>
#include <cassert>
#include <random>
#include <vector>

#include "database/topology.h"

namespace database {
namespace {

// The driver's default localThresholdMS: routers this much slower than the nearest are left out.
constexpr std::int64_t kLocalThresholdMs = 15;

std::minstd_rand& randomSource() {
  thread_local std::minstd_rand source(std::random_device{}());
  return source;
}

}  // namespace

const ServerChoice& ServerLookup::find(mongoc_client_t* client) {
  const std::uint64_t generation = topologyMonitor().generation();
  if (generation_ == generation && choice_.id != 0) return choice_;
  choice_ = ServerChoice{};
  size_t count = 0;
  mongoc_server_description_t** servers = mongoc_client_get_server_descriptions(client, &count);
  std::vector<mongoc_server_description_t*> usable;
  for (size_t i = 0; i < count; ++i) {
    if (takesPrimaryWork(mongoc_server_description_type(servers[i]))) usable.push_back(servers[i]);
  }
  if (!usable.empty()) {
    std::int64_t nearest = -1;
    for (mongoc_server_description_t* server : usable) {
      const std::int64_t rtt = mongoc_server_description_round_trip_time(server);
      if (rtt >= 0 && (nearest < 0 || rtt < nearest)) nearest = rtt;
    }
    std::erase_if(usable, [nearest](mongoc_server_description_t* server) {
      const std::int64_t rtt = mongoc_server_description_round_trip_time(server);
      return nearest >= 0 && rtt >= 0 && rtt > nearest + kLocalThresholdMs;
    });
    assert(!usable.empty());  // the nearest itself is always within the threshold
    std::uniform_int_distribution<size_t> pick(0, usable.size() - 1);
    mongoc_server_description_t* chosen = usable[usable.size() == 1 ? 0 : pick(randomSource())];
    choice_.id = mongoc_server_description_id(chosen);
    choice_.standalone = std::string_view(mongoc_server_description_type(chosen)) == "Standalone";
    choice_.address = mongoc_server_description_host(chosen)->host_and_port;
    assert(choice_.id != 0);  // the driver numbers its servers from 1
  }
  generation_ = generation;
  mongoc_server_descriptions_destroy_all(servers, count);
  return choice_;
}

}  // namespace database
