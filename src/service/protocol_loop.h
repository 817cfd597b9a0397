// The protocol of one connection, read as the protocol goes: take a head, refuse it or call
// the handler, frame the answer, keep the connection or close it. It serves every request
// whose head is already read whole and then says what the connection needs next; waiting
// for the next head is left to whoever calls it.
#pragma once

#include <atomic>

#include "service/connection.h"
#include "service/http.h"

namespace service {

enum class NextStep {
  ReadHead,        // wait for the rest of the next head
  Close,           // close at once, nothing more to say
  CloseLingering,  // close after the answer, draining input so that the answer is not lost
};

// `stopping` turns the connection's last answer into its final one (the server is stopping).
// A coroutine: it is suspended while a handler waits (for its body, for a database slot). The
// three must outlive it (the connection's owner awaits it to its end).
core::Task<NextStep> serveBufferedRequests(Connection* connection, const Handler* handler,
                                           const std::atomic<bool>* stopping);

}  // namespace service
