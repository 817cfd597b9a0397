// The transport of every pooled client: a plain TCP stream wrapped so that no command outlives
// its operation's deadline. Each read and write of a command gets at most the time left, and
// once the deadline has passed nothing more is sent; the driver sees such a stop as a time-out
// (not as a broken connection), so the server keeps its place in the topology.
//
// The handshake of a new connection is not cut by the deadline: it runs under the driver's own
// connect time-out on the client's worker (whose caller may leave at the deadline), because a
// handshake given up half way makes the driver mark the server Unknown and clear the pool for
// every request. At most two connections are being opened at the same time, process-wide.
#pragma once

#include <mongoc/mongoc.h>

#include "database/deadline.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace database {

// The deadline that the streams of one client obey, in toStreamDeadline's form (deadline.h);
// 0 means none.
using StreamDeadline = std::atomic<std::int64_t>;

// What the streams of one pooled client share with whoever holds the client.
struct ClientStreams {
  StreamDeadline deadline{0};

  // True when the client has a connection past its handshake to `hostPort` ("host:port").
  bool hasReady(const std::string& hostPort) const {
    std::lock_guard lock(mutex);
    for (const std::string& ready : readyHosts) {
      if (ready == hostPort) return true;
    }
    return false;
  }

  mutable std::mutex mutex;
  std::vector<std::string> readyHosts;  // one entry per ready connection
};

// The client's stream initiator; `userData` is the client's ClientStreams.
mongoc_stream_t* openDeadlineStream(const mongoc_uri_t* uri, const mongoc_host_list_t* host,
                                    void* userData, bson_error_t* error);

}  // namespace database
