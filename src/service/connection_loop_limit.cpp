// The connection share: at most LoopGroup::connectionShare client connections are open at once,
// so that the descriptors kept back for the database pool and the metrics listener stay free.
// At the share the first loop takes no more and asks the loop whose idle connection has been
// idle longest to close it: a connection waiting for its next (or first) request with nothing
// of it received, which a client must expect to see closed between requests. A connection with
// part of a request in (a head begun, a body on its way, an answer going out) is never closed
// for this. With none idle, new clients wait in the kernel's queue until a connection closes
// or falls idle.
//
// Each loop keeps its idle connections in a list, idle longest first (since the last answer, or
// since it was taken for one that has sent nothing yet), and publishes the oldest one's time.
// The first loop raises LoopGroup::roomWanted before it looks at the count and at those times;
// a loop lowers it after it closed a connection or published a first idle one, and then wakes
// the first loop: either side sees the other's change.
#include <poll.h>
#include <sys/ioctl.h>

#include <asio/error.hpp>
#include <asio/post.hpp>

#include "metrics/metrics.h"
#include "service/connection_loop.h"
#include "service/http_server.h"

namespace service {

void Server::limitConnections(int connections) { group_->connectionShare = connections; }

LoopConnection::LoopConnection(ConnectionLoop& owner, asio::io_context& context, int fd,
                               std::string remoteAddress)
    : loop(owner), connection(fd, std::move(remoteAddress)), socket(context, fd) {
  connection.setInputWaiter(this);
  loop.group_.clientDescriptors.fetch_add(1);
}

LoopConnection::~LoopConnection() {
  (void)socket.release();
  loop.unlistIdle(*this);
  loop.group_.clientDescriptors.fetch_sub(1);
  loop.tellRoomMayBeMade();
}

int ConnectionLoop::connectionsCounted() const {
  // Connections dealt to a loop and not yet taken hold their descriptors too.
  int count = group_.clientDescriptors.load();
  for (const ConnectionLoop* loop : group_.loops) count += loop->arriving_.load();
  return count;
}

bool ConnectionLoop::roomForAnother() {
  if (group_.connectionShare <= 0 || connectionsCounted() < group_.connectionShare) return true;
  // Room is made only for a client that is there: the share full, no connection is closed
  // before one waits in the kernel's queue.
  pollfd listener{group_.listenFd, POLLIN, 0};
  if (::poll(&listener, 1, 0) == 1 && (listener.revents & POLLIN)) waitForRoom();
  return false;
}

// Accepting pauses (the listener is not waited on) until a loop says that room may be made.
void ConnectionLoop::waitForRoom() {
  waitingForRoom_ = true;
  group_.roomWanted.store(true);
  askForRoom();
  // A connection that closed before the flag was up did not see it.
  if (connectionsCounted() < group_.connectionShare && group_.roomWanted.exchange(false))
    asio::post(context_, [this] { onRoom(); });
}

void ConnectionLoop::onRoom() {
  closeAsked_ = false;
  if (!waitingForRoom_) return;
  waitingForRoom_ = false;
  if (accepting_) onListenerReadable();
}

// One close is asked for at a time: the loop asked answers, and a close's end wakes this loop.
void ConnectionLoop::askForRoom() {
  if (closeAsked_) return;
  ConnectionLoop* holder = nullptr;
  std::int64_t oldest = kNoIdle;
  for (ConnectionLoop* loop : group_.loops) {
    const std::int64_t since = loop->oldestIdleSince_.load();
    if (since < oldest) {
      oldest = since;
      holder = loop;
    }
  }
  if (!holder) return;
  closeAsked_ = true;
  asio::post(holder->context_, [holder] { holder->closeOldestIdle(); });
}

namespace {

// Waiting for a next (or first) request with no byte of it received, here or in the socket.
bool idleBetweenRequests(LoopConnection& c) {
  if (c.phase != LoopPhase::AwaitingHead || c.closingForShare) return false;
  if (!c.connection.input().empty()) return false;
  int unread = 0;
  return ::ioctl(c.connection.fd(), FIONREAD, &unread) == 0 && unread == 0;
}

}  // namespace

// On the loop that holds the oldest idle connection. Its head's read is cancelled rather than
// the connection closed here: a read the reactor has done but whose handler has not run yet
// then still serves its request, and a cancelled one closes the connection as a client's close
// would, without an answer.
void ConnectionLoop::closeOldestIdle() {
  if (!oldestIdle_ || group_.stopping.load(std::memory_order_relaxed)) return askAgain();
  LoopConnection& c = *oldestIdle_;
  unlistIdle(c);  // one whose next request has begun is listed again after its answer
  // Then this loop's next may not be the oldest of all: the first loop compares again.
  if (!idleBetweenRequests(c)) return askAgain();
  c.closingForShare = true;
  asio::error_code ignored;
  c.socket.cancel(ignored);
}

// Nothing was closed for the close asked of this loop: the first loop looks again.
void ConnectionLoop::askAgain() {
  ConnectionLoop* first = group_.loops.front();
  asio::post(first->context_, [first] {
    first->closeAsked_ = false;
    if (first->waitingForRoom_) first->askForRoom();
  });
}

void ConnectionLoop::tellRoomMayBeMade() {
  if (!group_.roomWanted.load() || !group_.roomWanted.exchange(false)) return;
  ConnectionLoop* first = group_.loops.front();
  asio::post(first->context_, [first] { first->onRoom(); });
}

void ConnectionLoop::listIdle(LoopConnection& c) {
  if (group_.connectionShare <= 0 || c.idleListed || !c.connection.input().empty()) return;
  c.idleListed = true;
  c.idleSince = std::chrono::steady_clock::now();
  c.idleOlder = newestIdle_;
  c.idleNewer = nullptr;
  if (newestIdle_) {
    newestIdle_->idleNewer = &c;
    newestIdle_ = &c;
    return;
  }
  oldestIdle_ = newestIdle_ = &c;
  publishOldestIdle();
  tellRoomMayBeMade();
}

void ConnectionLoop::unlistIdle(LoopConnection& c) {
  if (!c.idleListed) return;
  c.idleListed = false;
  (c.idleOlder ? c.idleOlder->idleNewer : oldestIdle_) = c.idleNewer;
  (c.idleNewer ? c.idleNewer->idleOlder : newestIdle_) = c.idleOlder;
  const bool wasOldest = !c.idleOlder;
  c.idleOlder = c.idleNewer = nullptr;
  if (wasOldest) publishOldestIdle();
}

// Bytes, the client's close or the cancel of closeOldestIdle ended the wait for a head.
void ConnectionLoop::idleEnds(LoopConnection& c, const asio::error_code& error) {
  unlistIdle(c);
  if (!c.closingForShare) return;
  c.closingForShare = false;
  if (error) return metrics::idleConnectionClosedForShare();
  askAgain();  // its next request had come in: it is served
}

void ConnectionLoop::publishOldestIdle() {
  oldestIdleSince_.store(oldestIdle_ ? oldestIdle_->idleSince.time_since_epoch().count() : kNoIdle);
}

}  // namespace service
