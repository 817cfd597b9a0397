// The deadline stream: the driver's own socket stream (in TLS when the connection string asks
// for it) wrapped, each call's time-out cut to the time left, reads buffered by a read-ahead
// of fixed size (read_ahead.h), the connections being opened counted, and which connections
// are ready kept per client.
#include "database/deadline_stream.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "database/command_metrics.h"
#include "database/diagnostic_log.h"
#include "database/driver_threads.h"
#include "database/read_ahead.h"

namespace database {
namespace {

// Our own stream type number: not one of the driver's, so nothing casts it to one of theirs.
constexpr int kDeadlineStreamType = 0x5D;
// Each stream opened takes one permit from openDeadlineStream until its first command or its end,
// so this caps the handshakes as well as the connects.
constexpr int kMaxConnecting = 2;
constexpr std::int32_t kDefaultConnectTimeoutMs = 10000;

// Reads the same clock, from the same epoch, as toStreamDeadline, so a stored deadline minus this
// value is the time left.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The connect permits: count the connections being opened (connect and handshake). Taken
// inside the driver's stream initiator, which runs only on database threads (a client's
// worker, the driver's monitors), never on a loop: a plain blocking count suffices there.
class ConnectPermits {
 public:
  void acquire() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return available_ > 0; });
    --available_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      ++available_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  int available_ = kMaxConnecting;
};

ConnectPermits& connectPermits() {
  static ConnectPermits* permits = new ConnectPermits();
  return *permits;
}

// One sequence for the whole process, shared by the streams of different clients; the atomic
// increment keeps two simultaneous openings from getting the same id.
std::atomic<std::int64_t> nextConnectionId{1};

struct DeadlineStream {
  mongoc_stream_t vtable;  // first: the driver holds a pointer to it
  mongoc_stream_t* base;   // the socket, or TLS over it
  ClientStreams* client;
  ReadAhead reader;
  std::string host;
  std::uint16_t port;
  std::int64_t connectionId;
  bool handshaking = true;
  bool replyRead = false;
  bool holdsPermit = true;
  bool stoppedByDeadline = false;
};

DeadlineStream* self(mongoc_stream_t* stream) { return reinterpret_cast<DeadlineStream*>(stream); }

// The level is checked first so that no record is built when connection logging is off.
void logConnection(const DeadlineStream& s, const char* message) {
  if (diagnosticLog().enabled(LogComponent::kConnection, LogLevel::kDebug)) {
    diagnosticLog().write(LogRecord(message)
                              .text("serverHost", s.host)
                              .number("serverPort", s.port)
                              .number("driverConnectionId", s.connectionId));
  }
}

void releasePermit(DeadlineStream& s) {
  if (s.holdsPermit) {
    s.holdsPermit = false;
    connectPermits().release();
  }
}

std::string hostPort(const DeadlineStream& s) { return s.host + ":" + std::to_string(s.port); }

// The first write after a reply has been read is the first command: the handshake is over.
void noteWrite(DeadlineStream& s) {
  // Handshake write: `replyRead` is still false, nothing happens. Handshake read: streamReadv sets
  // it. Next write: both conditions hold, the connection becomes ready. Later writes stop at
  // `handshaking`.
  if (s.handshaking && s.replyRead) {
    s.handshaking = false;
    releasePermit(s);
    {
      // ClientStreams::hasReady may read the list from another thread; the lock covers the list
      // alone and is dropped before the log is written.
      std::lock_guard lock(s.client->mutex);
      s.client->readyHosts.push_back(hostPort(s));
    }
    logConnection(s, "Connection ready");
  }
}

// Undoes the entry that noteWrite added; a stream still in its handshake never had one. Just one
// match is erased because the list holds an entry per connection: with two ready to "db:27017",
// closing one leaves the other, and hasReady still answers true.
void forgetReady(DeadlineStream& s) {
  if (s.handshaking) return;
  std::lock_guard lock(s.client->mutex);
  std::vector<std::string>& ready = s.client->readyHosts;
  for (auto it = ready.begin(); it != ready.end(); ++it) {
    if (*it == hostPort(s)) {
      ready.erase(it);
      return;
    }
  }
}

// The time-out for one read or write: the driver's own during the handshake, else bounded by
// the deadline. False when the deadline has passed and the call must not happen.
bool timeoutFor(DeadlineStream& s, std::int32_t requested, std::int32_t* timeout) {
  s.stoppedByDeadline = false;
  const std::int64_t deadline = s.client->deadline.load(std::memory_order_acquire);
  noteStreamDeadline(deadline);
  if (s.handshaking || deadline == 0) {
    *timeout = requested;
    return true;
  }
  const std::optional<std::int32_t> bounded = boundedTimeout(requested, deadline, nowNs());
  if (!bounded) {
    s.stoppedByDeadline = true;
    errno = ETIMEDOUT;
    return false;
  }
  *timeout = *bounded;
  return true;
}

// The end of the wrapper. The permit, the ready entry and the log record all need the fields, so
// they come before the delete; the base stream is destroyed here because the wrapper owns it.
void streamDestroy(mongoc_stream_t* stream) {
  DeadlineStream* s = self(stream);
  releasePermit(*s);
  forgetReady(*s);
  metrics::databaseConnectionClosed();
  logConnection(*s, "Connection closed");
  mongoc_stream_destroy(s->base);
  delete s;
}

// The driver calls this instead of destroy for a stream it gives up on, so it must free everything
// too; the pointer is dead afterwards.
void streamFailed(mongoc_stream_t* stream) { streamDestroy(stream); }

int streamClose(mongoc_stream_t* stream) { return mongoc_stream_close(self(stream)->base); }

int streamFlush(mongoc_stream_t* stream) { return mongoc_stream_flush(self(stream)->base); }

ssize_t streamWritev(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt,
                     int32_t timeoutMsec) {
  checkDriverThread();
  DeadlineStream* s = self(stream);
  noteWrite(*s);
  std::int32_t timeout = 0;
  if (!timeoutFor(*s, timeoutMsec, &timeout)) return -1;
  return mongoc_stream_writev(s->base, iov, iovcnt, timeout);
}

ssize_t streamReadv(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, size_t minBytes,
                    int32_t timeoutMsec) {
  checkDriverThread();
  DeadlineStream* s = self(stream);
  std::int32_t timeout = 0;
  if (!timeoutFor(*s, timeoutMsec, &timeout)) return -1;
  if (s->handshaking) s->replyRead = true;
  (void)minBytes;  // as the driver's buffered stream: all of the iov or a failure
  mongoc_stream_t* base = s->base;
  return s->reader.readv(iov, iovcnt, timeout,
                         [base](mongoc_iovec_t* into, size_t count, size_t least, std::int32_t ms) {
                           return mongoc_stream_readv(base, into, count, least, ms);
                         });
}

int streamSetsockopt(mongoc_stream_t* stream, int level, int optname, void* optval,
                     mongoc_socklen_t optlen) {
  return mongoc_stream_setsockopt(self(stream)->base, level, optname, optval, optlen);
}

mongoc_stream_t* streamGetBase(mongoc_stream_t* stream) { return self(stream)->base; }

bool streamCheckClosed(mongoc_stream_t* stream) {
  return mongoc_stream_check_closed(self(stream)->base);
}

// The base streams know nothing of the wrapper, so the poll runs on a copy of the entries with
// each stream swapped for its base. Only `revents` is copied back, which leaves the driver's array
// pointing at the wrappers.
ssize_t streamPoll(mongoc_stream_poll_t* streams, size_t count, int32_t timeout) {
  std::vector<mongoc_stream_poll_t> bases(streams, streams + count);
  for (mongoc_stream_poll_t& entry : bases) entry.stream = self(entry.stream)->base;
  const ssize_t ready = mongoc_stream_poll(bases.data(), count, timeout);
  for (size_t i = 0; i < count; ++i) streams[i].revents = bases[i].revents;
  return ready;
}

bool streamTimedOut(mongoc_stream_t* stream) {
  DeadlineStream* s = self(stream);
  // After a refused call the base stream never saw a read or write, so it could not report the
  // time-out itself.
  return s->stoppedByDeadline || mongoc_stream_timed_out(s->base);
}

bool streamShouldRetry(mongoc_stream_t* stream) {
  return mongoc_stream_should_retry(self(stream)->base);
}

// A TCP connection to the host within the connect time-out, as the driver's own transport
// makes it: non-blocking socket, no Nagle delay (reads are buffered by the DeadlineStream).
mongoc_stream_t* connectTcp(const mongoc_host_list_t* host, std::int64_t expireAt,
                            bson_error_t* error) {
  addrinfo hints{};
  hints.ai_family =
      host->family == AF_INET6 ? AF_INET6 : (host->family == AF_INET ? AF_INET : AF_UNSPEC);
  hints.ai_socktype = SOCK_STREAM;
  const std::string port = std::to_string(host->port);
  addrinfo* found = nullptr;
  if (getaddrinfo(host->host, port.c_str(), &hints, &found) != 0) {
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_NAME_RESOLUTION,
                   "Failed to resolve '%s'", host->host);
    return nullptr;
  }
  mongoc_socket_t* socket = nullptr;
  for (addrinfo* candidate = found; candidate; candidate = candidate->ai_next) {
    socket =
        mongoc_socket_new(candidate->ai_family, candidate->ai_socktype, candidate->ai_protocol);
    if (!socket) continue;
    if (mongoc_socket_connect(socket, candidate->ai_addr,
                              static_cast<mongoc_socklen_t>(candidate->ai_addrlen),
                              expireAt) == 0) {
      break;
    }
    mongoc_socket_destroy(socket);
    socket = nullptr;
  }
  freeaddrinfo(found);
  if (!socket) {
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT,
                   "Failed to connect to target host: %s", host->host_and_port);
    return nullptr;
  }
  int on = 1;
  mongoc_socket_setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  mongoc_socket_setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  return mongoc_stream_socket_new(socket);
}

// The TLS settings of the connection string, as the driver's own connections take them. The
// strings belong to `uri`, which outlives the connection (it is the client's).
mongoc_ssl_opt_t tlsOptionsOf(const mongoc_uri_t* uri) {
  mongoc_ssl_opt_t options{};
  options.pem_file = mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCERTIFICATEKEYFILE, nullptr);
  options.pem_pwd =
      mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCERTIFICATEKEYFILEPASSWORD, nullptr);
  options.ca_file = mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCAFILE, nullptr);
  const bool insecure = mongoc_uri_get_option_as_bool(uri, MONGOC_URI_TLSINSECURE, false);
  options.weak_cert_validation =
      insecure || mongoc_uri_get_option_as_bool(uri, MONGOC_URI_TLSALLOWINVALIDCERTIFICATES, false);
  options.allow_invalid_hostname =
      insecure || mongoc_uri_get_option_as_bool(uri, MONGOC_URI_TLSALLOWINVALIDHOSTNAMES, false);
  return options;
}

// Wraps `base` in TLS and completes the handshake by `expireAt` (monotonic microseconds).
// Takes `base` in every case; null with `error` set on failure.
mongoc_stream_t* startTls(mongoc_stream_t* base, const mongoc_uri_t* uri,
                          const mongoc_host_list_t* host, std::int64_t expireAt,
                          bson_error_t* error) {
  mongoc_ssl_opt_t options = tlsOptionsOf(uri);
  mongoc_stream_t* tls = mongoc_stream_tls_new_with_hostname(base, host->host, &options, 1);
  if (!tls) {
    mongoc_stream_destroy(base);
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET,
                   "Failed to initialize TLS state.");
    return nullptr;
  }
  const std::int64_t leftMs = (expireAt - bson_get_monotonic_time()) / 1000;
  const std::int32_t timeoutMs =
      static_cast<std::int32_t>(std::clamp<std::int64_t>(leftMs, 1, INT32_MAX));
  if (!mongoc_stream_tls_handshake_block(tls, host->host, timeoutMs, error)) {
    mongoc_stream_destroy(tls);
    return nullptr;
  }
  return tls;
}

}  // namespace

mongoc_stream_t* openDeadlineStream(const mongoc_uri_t* uri, const mongoc_host_list_t* host,
                                    void* userData, bson_error_t* error) {
  checkDriverThread();
  auto* client = static_cast<ClientStreams*>(userData);
  const std::int32_t connectTimeoutMs =
      mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, kDefaultConnectTimeoutMs);
  // Microseconds of the monotonic clock, as the driver's socket calls take them.
  const std::int64_t expireAt = bson_get_monotonic_time() + std::int64_t{connectTimeoutMs} * 1000;
  connectPermits().acquire();
  mongoc_stream_t* base = connectTcp(host, expireAt, error);
  // The driver wraps only the connections it opens itself: TLS for ours is done here.
  if (base && mongoc_uri_get_tls(uri)) base = startTls(base, uri, host, expireAt, error);
  if (!base) {
    connectPermits().release();
    return nullptr;
  }
  auto* s = new DeadlineStream{};
  s->vtable.type = kDeadlineStreamType;
  s->vtable.destroy = streamDestroy;
  s->vtable.failed = streamFailed;
  s->vtable.close = streamClose;
  s->vtable.flush = streamFlush;
  s->vtable.writev = streamWritev;
  s->vtable.readv = streamReadv;
  s->vtable.setsockopt = streamSetsockopt;
  s->vtable.get_base_stream = streamGetBase;
  s->vtable.check_closed = streamCheckClosed;
  s->vtable.poll = streamPoll;
  s->vtable.timed_out = streamTimedOut;
  s->vtable.should_retry = streamShouldRetry;
  s->base = base;
  s->client = client;
  s->host = host->host;
  s->port = host->port;
  s->connectionId = nextConnectionId.fetch_add(1);
  logConnection(*s, "Connection created");
  metrics::databaseConnectionOpened();
  return &s->vtable;
}

}  // namespace database
