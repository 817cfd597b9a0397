// Whether the service can take requests that need the database, from what the client already
// knows of the deployment and of its own commands' outcomes: no round trip, so a balancer's or
// orchestrator's probe never waits.
//
// Not ready while no server fit for primary reads and writes is known, and while the server
// has stopped answering: a command that had its server named reached its deadline, and no
// answer (a command's reply, or a successful check by the driver's monitor) came after it. A
// hung server keeps its place in the topology for as long as the driver's own check of it
// waits (its connect time-out, 30 s); the expiries tell within a deadline (5 s).
//
// A not-ready service gets no traffic, so its recovery does not wait for requests: while it is
// not ready, the readiness check pings the server every second under a deadline of its own (3 s;
// waiting for a usable server has the driver's monitors check early), and the first answer
// makes it ready again. Without traffic nothing would expire, so it also pings a server that
// has not answered for 3 s: a hung server is noticed within 10 s with or without requests.
#pragma once

#include <optional>
#include <string>

namespace database {

// Empty while ready; else the reason, on one line, with no secret of the connection string.
// Safe from any thread at any time, start-up included.
std::optional<std::string> readinessProblem();

// The commands' outcomes as readiness counts them; cheap, safe from any thread.
void noteDeadlineExpired();
void noteServerAnswered();

// After start-up has connected, with the metrics listener on: starts the readiness check's
// thread ("db-readiness"), which waits for its pings as any caller outside the loops does
// (core::syncWait).
void startReadinessCheck();
// Stops and joins that thread, if it runs (closeClientPool).
void stopReadinessCheck();

}  // namespace database
