// The protocol loop of one connection. A handler that throws is logged with the thrower's
// stack, and only its connection is closed.
#include "service/protocol_loop.h"

#include <algorithm>
#include <exception>
#include <string>

#include "service/console.h"
#include "service/request_body.h"
#include "service/request_head.h"
#include "service/response_framer.h"
#include "service/throw_trace.h"

namespace service {
namespace {

// The connection's fate after one answer: kept when the client, the answer and the server
// all allow it and the rest of the body can be dropped.
class Persistence final : public KeepAliveDecision {
 public:
  Persistence(ConnectionRequest& request, const std::atomic<bool>& stopping)
      : request_(request), stopping_(stopping) {}

  bool keepAlive(bool answerAllows) override {
    return answerAllows && request_.clientKeepsAlive() && !stopping_.load(std::memory_order_relaxed) &&
           request_.discardRestOfBody();
  }

 private:
  ConnectionRequest& request_;
  const std::atomic<bool>& stopping_;
};

void logPanic(const std::string& remote, std::string_view cause) {
  std::string text = "http: panic serving " + remote + ": ";
  text.append(cause);
  text.push_back('\n');
  text.append(lastThrowTrace());
  logLine(text);
}

// Runs the handler; false (after the panic line) when it threw.
bool runHandler(const Handler& handler, ConnectionResponse& response, ConnectionRequest& request) {
  std::string cause;
  startRecordingThrows();
  try {
    handler(response, request);
    stopRecordingThrows();
    return true;
  } catch (const std::exception& error) {
    cause = error.what();
  } catch (...) {
    cause = "unknown exception";
  }
  stopRecordingThrows();
  logPanic(request.remoteAddress, cause);
  return false;
}

// Where the next head ends in the buffered input: its length, 0 while it has not ended.
std::size_t bufferedHeadLength(Connection& connection) {
  const std::string_view available = connection.input().data();
  return findHeadEnd(available.substr(0, std::min(available.size(), kHeadReadLimit)), connection.headScan());
}

}  // namespace

NextStep serveBufferedRequests(Connection& connection, const Handler& handler,
                               const std::atomic<bool>& stopping) {
  for (;;) {
    const std::size_t headLength = bufferedHeadLength(connection);
    if (headLength == 0) {
      if (connection.input().data().size() < kHeadReadLimit) return NextStep::ReadHead;
      connection.send(refusalAnswer(Refusal::HeadTooLarge));
      return NextStep::CloseLingering;
    }
    RequestHead parsed;
    const Refusal refusal = parseRequestHead(connection.input().data().substr(0, headLength), parsed);
    connection.input().consume(headLength);
    if (refusal != Refusal::None && refusal != Refusal::ExpectationFailed) {
      connection.send(refusalAnswer(refusal));
      return NextStep::CloseLingering;
    }
    ConnectionRequest request(connection, parsed);
    Persistence persistence(request, stopping);
    ConnectionResponse response(connection, request, persistence);
    if (refusal == Refusal::ExpectationFailed) {
      response.header().set("Connection", "close");
      response.writeHeader(417);
    } else if (request.method == "OPTIONS" && request.target == "*") {
      // Answered here: it names no resource, so no handler and no cross-origin headers.
      response.writeHeader(200);
    } else if (!runHandler(handler, response, request)) {
      return NextStep::CloseLingering;  // what the handler left unsent is dropped
    }
    if (!response.finish()) return connection.failed() ? NextStep::Close : NextStep::CloseLingering;
    connection.input().shrink();
    // The next request waits until the client has taken this answer: one that pipelines
    // without reading holds one answer in memory, not one per request.
    if (connection.hasUnsent()) return NextStep::ReadHead;
  }
}

}  // namespace service
