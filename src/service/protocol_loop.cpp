// The protocol loop of one connection. A handler that throws is logged with the thrower's
// stack, and only its connection is closed. The loop alone decides whether the connection
// serves another request: the client, the answer and the server must all allow it, and the
// rest of an unread body must be dropped first.
#include "service/protocol_loop.h"

#include <algorithm>
#include <exception>
#include <string>

#include "core/console.h"
#include "core/throw_trace.h"
#include "service/connection_request.h"
#include "service/connection_response.h"
#include "service/own_answers.h"
#include "service/request_head.h"

namespace service {
namespace {

void logPanic(const std::string& remote, std::string_view cause) {
  std::string text = "http: panic serving " + remote + ": ";
  text.append(cause);
  text.push_back('\n');
  text.append(core::lastThrowTrace());
  core::logLine(text);
}

// Runs the handler; false (after the panic line) when it threw. The pointers are the caller's,
// which awaits this to its end.
core::Task<bool> runHandler(const Handler* handler, ConnectionResponse* response,
                            ConnectionRequest* request) {
  std::string cause;
  core::startRecordingThrows();
  try {
    co_await (*handler)(response, request);
    core::stopRecordingThrows();
    co_return true;
  } catch (const std::exception& error) {
    cause = error.what();
  } catch (...) {
    cause = "unknown exception";
  }
  core::stopRecordingThrows();
  logPanic(request->remoteAddress, cause);
  co_return false;
}

// Where the next head ends in the buffered input: its length, 0 while it has not ended.
std::size_t bufferedHeadLength(Connection& connection) {
  const std::string_view available = connection.input().data();
  return findHeadEnd(available.substr(0, std::min(available.size(), kHeadReadLimit)),
                     connection.headScan());
}

// Whether the connection may stay open, as far as it is known before the answer: the client
// keeps it, the server is not stopping, and what is left of the body can be dropped.
bool mayKeepAlive(const ConnectionRequest& request, const std::atomic<bool>& stopping) {
  return request.clientKeepsAlive() && !stopping.load(std::memory_order_relaxed) &&
         request.restCanBeDropped();
}

}  // namespace

core::Task<NextStep> serveBufferedRequests(Connection* served, const Handler* handler,
                                           const std::atomic<bool>* stoppingFlag) {
  Connection& connection = *served;
  const std::atomic<bool>& stopping = *stoppingFlag;
  for (;;) {
    const std::size_t headLength = bufferedHeadLength(connection);
    if (headLength == 0) {
      if (connection.input().data().size() < kHeadReadLimit) co_return NextStep::ReadHead;
      connection.send(refusalAnswer(Refusal::HeadTooLarge));
      co_return NextStep::CloseLingering;
    }
    RequestHead parsed;
    const Refusal refusal =
        parseRequestHead(connection.input().data().substr(0, headLength), parsed);
    connection.input().consume(headLength);
    if (refusal != Refusal::None && refusal != Refusal::ExpectationFailed) {
      connection.send(refusalAnswer(refusal));
      co_return NextStep::CloseLingering;
    }
    ConnectionRequest request(connection, parsed);
    ConnectionResponse response(connection, request, mayKeepAlive(request, stopping));
    if (refusal == Refusal::ExpectationFailed) {
      answerExpectationFailed(response);
    } else if (request.method == "OPTIONS" && request.target == "*") {
      answerServerWideOptions(response);
    } else {
      const bool handled = co_await runHandler(handler, &response, &request);
      if (!handled) co_return NextStep::CloseLingering;  // what the handler left unsent is dropped
    }
    bool keepAlive = response.answerAllowsKeepAlive() && mayKeepAlive(request, stopping);
    if (keepAlive) {
      const bool dropped = co_await request.dropRestOfBody();
      keepAlive = dropped;
    }
    if (!response.finish(keepAlive)) {
      co_return connection.failed() ? NextStep::Close : NextStep::CloseLingering;
    }
    connection.input().shrink();
    // The next request waits until the client has taken this answer: one that pipelines
    // without reading holds one answer in memory, not one per request.
    if (connection.hasUnsent()) co_return NextStep::ReadHead;
  }
}

}  // namespace service
