// The server layer. The accept loop hands each connection to a thread of its own; the thread
// reads as the protocol does (read a head, refuse it or call the handler, frame the answer,
// stop unless the connection stays open) and, when its connection ends, waits for the next
// accepted connection instead of exiting. All I/O is blocking and nothing has a time limit.
#include "service/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "service/chunked.h"
#include "service/console.h"
#include "service/request_head.h"
#include "service/text.h"
#include "service/throw_trace.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SERVICE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SERVICE_SANITIZED 1
#endif
#endif

namespace service {
namespace {

// Stack of a connection thread; handlers, the database driver among them, run on it.
// Sanitizers roughly triple stack use.
#ifdef SERVICE_SANITIZED
constexpr std::size_t kConnectionStackSize = 1024 * 1024;
#else
constexpr std::size_t kConnectionStackSize = 256 * 1024;
#endif
// A body up to this size is held back until the handler returns and sent with its length.
constexpr std::size_t kHeldBodyLimit = 2048;
// Unread request body that is discarded after the handler to keep the connection; beyond
// it the connection is closed instead.
constexpr std::uint64_t kMaxDiscardedBody = 256 * 1024;
// After a refusal, input is drained this long so that the client reads the answer before
// the connection is reset.
constexpr int kLingerMilliseconds = 500;
// Room made for one read of a head, and of a body.
constexpr std::size_t kHeadReadSize = 4096;
constexpr std::size_t kBodyReadSize = 16 * 1024;
// Between requests, a read buffer grown past this (for a large head or body) is given back.
constexpr std::size_t kIdleBufferCapacity = 16 * 1024;

std::string systemMessage(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Shuts the sending side and drains what the client still sends for a short while, so that
// unread input does not turn the close into a reset that destroys the answer in flight.
void closeLingering(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMilliseconds);
  char scratch[8192];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fd);
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// 1xx, 204 and 304 answers never carry a body.
bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// The IMF-fixdate of now, formatted at most once a second per thread.
std::string_view httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t formattedAt = -1;
  thread_local char text[40];
  const std::time_t now = std::time(nullptr);
  if (now != formattedAt) {
    std::tm gmt{};
    gmtime_r(&now, &gmt);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[gmt.tm_wday],
                  gmt.tm_mday, kMonths[gmt.tm_mon], gmt.tm_year + 1900, gmt.tm_hour, gmt.tm_min,
                  gmt.tm_sec);
    formattedAt = now;
  }
  return text;
}

// Content type of a body whose handler set none: HTML, text, or bytes.
std::string_view detectContentType(std::string_view body) {
  std::size_t start = 0;
  while (start < body.size() && std::strchr(" \t\r\n\f", body[start]) != nullptr && body[start] != '\0') ++start;
  const std::string_view text = body.substr(start);
  for (const std::string_view html : {"<!doctype html", "<html", "<head", "<body"}) {
    if (text.size() >= html.size() && equalsIgnoringCase(text.substr(0, html.size()), html)) {
      return "text/html; charset=utf-8";
    }
  }
  for (const char ch : body.substr(0, 512)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// Bytes read from the connection and not yet used.
class InputBuffer {
 public:
  std::string_view data() const { return {bytes_.get() + start_, end_ - start_}; }

  void consume(std::size_t n) {
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
  }

  // One read from the connection: the count of bytes read, 0 at its end, -1 on failure.
  ssize_t fill(int fd, std::size_t room) {
    if (capacity_ - end_ < room) {
      if (start_ > 0) {
        std::memmove(bytes_.get(), bytes_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      if (capacity_ - end_ < room) grow(std::max(capacity_ * 2, end_ + room));
    }
    for (;;) {
      const ssize_t n = ::recv(fd, bytes_.get() + end_, capacity_ - end_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) end_ += static_cast<std::size_t>(n);
      return n;
    }
  }

  // Between requests, a buffer grown for a large head or body is given back.
  void shrink() {
    if (capacity_ <= kIdleBufferCapacity || end_ - start_ > kIdleBufferCapacity / 2) return;
    grow(kIdleBufferCapacity / 2);
  }

 private:
  void grow(std::size_t capacity) {
    std::unique_ptr<char[]> larger(new char[capacity]);
    // The first growth has no old buffer, and memcpy from a null pointer is undefined.
    if (end_ > start_) std::memcpy(larger.get(), bytes_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    bytes_ = std::move(larger);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

class ConnectionRequest final : public Request {
 public:
  ConnectionRequest(int fd, InputBuffer& input, RequestHead& parsed, std::string remote)
      : fd_(fd), input_(input), framing_(parsed.framing), remaining_(parsed.contentLength),
        expectContinue_(parsed.expectContinue), closeRequested_(parsed.closeRequested),
        keepAliveRequested_(parsed.keepAliveRequested) {
    method = std::move(parsed.method);
    target = std::move(parsed.target);
    path = std::move(parsed.path);
    rawQuery = std::move(parsed.rawQuery);
    versionMajor = parsed.versionMajor;
    versionMinor = parsed.versionMinor;
    headers = std::move(parsed.headers);
    remoteAddress = std::move(remote);
    bodyDone_ = framing_ == BodyFraming::None;
  }

  bool http11() const { return versionMajor > 1 || versionMinor >= 1; }

  // HTTP/1.1 connections persist unless the client says "close"; HTTP/1.0 ones only when it
  // asks for "keep-alive".
  bool clientKeepsAlive() const {
    return !closeRequested_ && (http11() || keepAliveRequested_);
  }

  BodyRead readBody(std::string& out, std::size_t limit) override {
    out.clear();
    // A body dropped to keep the connection is gone; reading it again is a failure.
    if (broken_ || discarded_) return BodyRead::Failed;
    if (bodyDone_) return BodyRead::Complete;
    if (framing_ == BodyFraming::Length && remaining_ > limit) {
      broken_ = true;  // the client may still be sending it: the connection cannot be reused
      return BodyRead::TooLarge;
    }
    sendContinue();
    const BodyRead result = readInto(&out, limit);
    if (result != BodyRead::Complete) broken_ = true;
    return result;
  }

  // Whether the connection can serve another request after this one: the rest of the body
  // is read and dropped when it is short enough.
  bool discardRestOfBody() {
    if (broken_) return false;
    if (bodyDone_) return true;
    // The client holds the body back until it hears "100 Continue", which it never will.
    if (expectContinue_ && http11() && !continueSent_) return false;
    if (framing_ == BodyFraming::Length && remaining_ > kMaxDiscardedBody) return false;
    discarded_ = true;
    const bool read = readInto(nullptr, kMaxDiscardedBody) == BodyRead::Complete;
    if (!read) broken_ = true;
    return read;
  }

  // Set once the response head is on its way: an interim "100 Continue" would come too late.
  void responseStarted() { responseStarted_ = true; }

 private:
  void sendContinue() {
    if (!expectContinue_ || !http11() || continueSent_ || responseStarted_) return;
    continueSent_ = true;
    sendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n");
  }

  // Reads the body to its end, into `out` or (nullptr) nowhere; more than `limit` body bytes
  // give TooLarge.
  BodyRead readInto(std::string* out, std::uint64_t limit) {
    if (framing_ == BodyFraming::Length) {
      while (remaining_ > 0) {
        if (input_.data().empty() && input_.fill(fd_, kBodyReadSize) <= 0) return BodyRead::Failed;
        const std::string_view available = input_.data();
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, available.size()));
        if (out != nullptr) out->append(available.data(), take);
        input_.consume(take);
        remaining_ -= take;
      }
      bodyDone_ = true;
      return BodyRead::Complete;
    }
    const std::uint64_t start = decoder_.bodyBytes();
    for (;;) {
      std::size_t consumed = 0;
      const ChunkedDecoder::Status status = decoder_.decode(input_.data(), consumed, out);
      input_.consume(consumed);
      if (status == ChunkedDecoder::Status::Malformed) return BodyRead::Failed;
      if (decoder_.bodyBytes() - start > limit) return BodyRead::TooLarge;
      if (status == ChunkedDecoder::Status::Done) {
        bodyDone_ = true;
        return BodyRead::Complete;
      }
      if (input_.fill(fd_, kBodyReadSize) <= 0) return BodyRead::Failed;
    }
  }

  int fd_;
  InputBuffer& input_;
  BodyFraming framing_;
  std::uint64_t remaining_;
  ChunkedDecoder decoder_;
  bool expectContinue_;
  bool closeRequested_;
  bool keepAliveRequested_;
  bool continueSent_ = false;
  bool responseStarted_ = false;
  bool bodyDone_ = false;
  bool discarded_ = false;
  bool broken_ = false;
};

// Frames what a handler writes: the held-back body with its length, or, once the body
// outgrows kHeldBodyLimit, the chunked coding (HTTP/1.1) or a body ended by closing (HTTP/1.0).
class ConnectionResponse final : public ResponseWriter {
 public:
  ConnectionResponse(int fd, ConnectionRequest& request)
      : fd_(fd), request_(request), http11_(request.http11()), head_(request.method == "HEAD") {}

  Headers& header() override {
    if (status_ == 0) return headers_;
    // The set was frozen by writeHeader; later changes go to a copy nobody sends.
    if (!lateHeaders_) lateHeaders_.emplace(headers_);
    return *lateHeaders_;
  }

  void writeHeader(int status) override {
    if (status_ != 0) return;
    status_ = (status >= 100 && status <= 999) ? status : 500;
  }

  bool write(std::string_view bytes) override {
    if (status_ == 0) writeHeader(200);
    if (!bodyAllowed(status_) || failed_) return false;
    if (bytes.empty()) return true;
    if (!headSent_) {
      if (held_.size() + bytes.size() <= kHeldBodyLimit) {
        held_.append(bytes);
        return true;
      }
      std::string out = composeHead(false, 0, held_.empty() ? bytes : std::string_view(held_));
      appendBody(out, held_);
      appendBody(out, bytes);
      held_.clear();
      send(out);
      return !failed_;
    }
    std::string out;
    appendBody(out, bytes);
    send(out);
    return !failed_;
  }

  // After the handler: sends the held-back answer or ends the chunked body. Gives whether
  // the connection may serve another request.
  bool finish() {
    if (status_ == 0) writeHeader(200);
    if (!headSent_) {
      std::string out = composeHead(true, held_.size(), held_);
      if (!head_ && bodyAllowed(status_)) out.append(held_);
      send(out);
    } else if (chunked_) {
      send("0\r\n\r\n");
    }
    return keepAlive_ && !failed_;
  }

 private:
  void appendBody(std::string& out, std::string_view bytes) const {
    if (head_ || bytes.empty()) return;
    if (!chunked_) {
      out.append(bytes);
      return;
    }
    char size[24];
    const int length = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    out.append(size, static_cast<std::size_t>(length));
    out.append(bytes);
    out.append("\r\n");
  }

  void send(std::string_view bytes) {
    if (!failed_ && !sendAll(fd_, bytes)) failed_ = true;
  }

  // The status line and header block. `sample` is the start of the body, for a content type.
  std::string composeHead(bool lengthKnown, std::size_t length, std::string_view sample) {
    headSent_ = true;
    request_.responseStarted();
    std::string out;
    out.reserve(256 + length);
    out.append("HTTP/1.1 ");
    out.append(std::to_string(status_));
    out.push_back(' ');
    out.append(reasonPhrase(status_));
    out.append("\r\n");
    bool haveDate = false;
    bool haveType = false;
    bool handlerCloses = false;
    for (const auto& [name, value] : headers_.fields()) {
      // Framing and the connection's fate belong to this layer.
      if (equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Transfer-Encoding")) continue;
      if (equalsIgnoringCase(name, "Connection")) {
        handlerCloses = handlerCloses || hasToken(value, "close");
        continue;
      }
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) continue;
      haveDate = haveDate || equalsIgnoringCase(name, "Date");
      haveType = haveType || equalsIgnoringCase(name, "Content-Type");
      out.append(name);
      out.append(": ");
      // A line break in a value would start a header of its own.
      for (const char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
      out.append("\r\n");
    }
    if (!haveDate) {
      out.append("Date: ");
      out.append(httpDate());
      out.append("\r\n");
    }
    const bool withBody = bodyAllowed(status_);
    if (withBody && !haveType && !sample.empty()) {
      out.append("Content-Type: ");
      out.append(detectContentType(sample));
      out.append("\r\n");
    }
    bool closeDelimited = false;
    if (withBody) {
      if (lengthKnown) {
        if (!head_ || length > 0) {
          out.append("Content-Length: ");
          out.append(std::to_string(length));
          out.append("\r\n");
        }
      } else if (!head_) {
        if (http11_) {
          chunked_ = true;
          out.append("Transfer-Encoding: chunked\r\n");
        } else {
          closeDelimited = true;
        }
      }
    }
    keepAlive_ = request_.clientKeepsAlive() && !handlerCloses && !closeDelimited && request_.discardRestOfBody();
    if (!keepAlive_) {
      out.append("Connection: close\r\n");
    } else if (!http11_) {
      out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
    return out;
  }

  int fd_;
  ConnectionRequest& request_;
  bool http11_;
  bool head_;
  Headers headers_;
  std::optional<Headers> lateHeaders_;
  int status_ = 0;
  std::string held_;
  bool headSent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool keepAlive_ = false;
};

enum class HeadRead { Complete, TooLarge, Closed };

HeadRead readHead(int fd, InputBuffer& input, std::size_t& headLength) {
  HeadScan scan;
  for (;;) {
    const std::string_view available = input.data();
    const std::string_view window = available.substr(0, std::min(available.size(), kHeadReadLimit));
    headLength = findHeadEnd(window, scan);
    if (headLength > 0) return HeadRead::Complete;
    if (available.size() >= kHeadReadLimit) return HeadRead::TooLarge;
    if (input.fill(fd, kHeadReadSize) <= 0) return HeadRead::Closed;
  }
}

void logPanic(const std::string& remote, std::string_view cause) {
  std::string text = "http: panic serving " + remote + ": ";
  text.append(cause);
  text.push_back('\n');
  text.append(lastThrowTrace());
  logLine(text);
}

// Serves the requests of one connection in order, then closes it.
void serveConnection(int fd, const std::string& remote, const Handler& handler) {
  InputBuffer input;
  for (;;) {
    std::size_t headLength = 0;
    const HeadRead read = readHead(fd, input, headLength);
    if (read == HeadRead::Closed) {
      ::close(fd);
      return;
    }
    if (read == HeadRead::TooLarge) {
      sendAll(fd, refusalAnswer(Refusal::HeadTooLarge));
      closeLingering(fd);
      return;
    }
    RequestHead parsed;
    const Refusal refusal = parseRequestHead(input.data().substr(0, headLength), parsed);
    input.consume(headLength);
    if (refusal != Refusal::None && refusal != Refusal::ExpectationFailed) {
      sendAll(fd, refusalAnswer(refusal));
      closeLingering(fd);
      return;
    }
    ConnectionRequest request(fd, input, parsed, remote);
    ConnectionResponse response(fd, request);
    if (refusal == Refusal::ExpectationFailed) {
      response.header().set("Connection", "close");
      response.writeHeader(417);
    } else if (request.method == "OPTIONS" && request.target == "*") {
      // Answered here: it names no resource, so no handler and no cross-origin headers.
      response.writeHeader(200);
    } else {
      bool failed = true;
      std::string cause;
      startRecordingThrows();
      try {
        handler(response, request);
        failed = false;
      } catch (const std::exception& error) {
        cause = error.what();
      } catch (...) {
        cause = "unknown exception";
      }
      stopRecordingThrows();
      if (failed) {
        // What the handler left unsent is dropped with the connection.
        logPanic(remote, cause);
        closeLingering(fd);
        return;
      }
    }
    if (!response.finish()) {
      closeLingering(fd);
      return;
    }
    input.shrink();
  }
}

struct Job {
  int fd = -1;
  std::string remoteAddress;
  std::shared_ptr<const Handler> handler;
};

// Connection threads. A thread whose connection ends parks itself and is handed the next
// accepted connection; a new thread starts only when none is parked.
class ConnectionThreads {
 public:
  static ConnectionThreads& instance() {
    static ConnectionThreads* threads = new ConnectionThreads;  // lives as long as its threads
    return *threads;
  }

  void run(Job job) {
    std::unique_lock lock(mutex_);
    if (!parked_.empty()) {
      Parked* parked = parked_.back();
      parked_.pop_back();
      parked->job = std::move(job);
      parked->ready = true;
      lock.unlock();
      parked->wake.notify_one();
      return;
    }
    lock.unlock();
    start(std::move(job));
  }

 private:
  struct Parked {
    std::condition_variable wake;
    Job job;
    bool ready = false;
  };

  void start(Job job) {
    auto* first = new Job(std::move(job));
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kConnectionStackSize);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int failure = pthread_create(&thread, &attributes, &ConnectionThreads::threadMain, first);
    pthread_attr_destroy(&attributes);
    if (failure != 0) {
      // No thread for it: the connection is dropped, the server goes on.
      ::close(first->fd);
      delete first;
    }
  }

  static void* threadMain(void* argument) {
    Job job = std::move(*static_cast<Job*>(argument));
    delete static_cast<Job*>(argument);
    instance().work(std::move(job));
    return nullptr;
  }

  [[noreturn]] void work(Job job) {
    Parked parked;
    for (;;) {
      serveConnection(job.fd, job.remoteAddress, *job.handler);
      job = Job();
      std::unique_lock lock(mutex_);
      parked.ready = false;
      parked_.push_back(&parked);
      parked.wake.wait(lock, [&parked] { return parked.ready; });
      job = std::move(parked.job);
    }
  }

  std::mutex mutex_;
  std::vector<Parked*> parked_;
};

std::string formatAddress(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v6.sin6_port));
  }
  inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
}

// Failures of accept that pass: the process or system is out of a resource for the moment,
// or the network reported a problem of one pending connection.
bool temporaryAcceptFailure(int error) {
  switch (error) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EPROTO: case EPERM:
    case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
    case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

void configureConnection(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Probes find peers that vanished without a word, so that their threads are freed; an idle
  // but living client is never disconnected.
  const int idleSeconds = 15;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idleSeconds, sizeof idleSeconds);
}

}  // namespace

int acceptRetryDelayMilliseconds(int failuresInARow) {
  int delay = 5;
  for (int i = 1; i < failuresInARow && delay < 1000; ++i) delay *= 2;
  return std::min(delay, 1000);
}

std::string formatDelay(int milliseconds) {
  if (milliseconds % 1000 == 0) return std::to_string(milliseconds / 1000) + "s";
  return std::to_string(milliseconds) + "ms";
}

Server::Server(Handler handler) : handler_(std::make_shared<const Handler>(std::move(handler))) {
  // A client that goes away must not end the process through a write.
  ::signal(SIGPIPE, SIG_IGN);
}

Server::~Server() {
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::string Server::listen(std::string_view address) {
  address_.assign(address);
  const std::string failurePrefix = "listen tcp " + address_ + ": ";
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return failurePrefix + "missing port in address";
  std::string host(address.substr(0, colon));
  const std::string portText(address.substr(colon + 1));
  if (portText.empty() || portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }) || std::stoi(portText) > 65535) {
    return failurePrefix + "invalid port";
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(portText));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  sockaddr_storage bound{};
  socklen_t boundLength = 0;
  int family = AF_INET6;
  if (host.empty()) {
    // Every local address: one IPv6 socket that takes IPv4 too, or IPv4 alone without IPv6.
    auto& v6 = reinterpret_cast<sockaddr_in6&>(bound);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_any;
    v6.sin6_port = htons(port);
    boundLength = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(bound);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(bound);
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
      family = AF_INET;
      v4.sin_family = AF_INET;
      v4.sin_port = htons(port);
      boundLength = sizeof v4;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(port);
      boundLength = sizeof v6;
    } else {
      return failurePrefix + "no such host";
    }
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && host.empty() && errno == EAFNOSUPPORT) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(bound);
    v4 = sockaddr_in{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    v4.sin_port = htons(port);
    boundLength = sizeof v4;
    family = AF_INET;
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return failurePrefix + "socket: " + systemMessage(errno);
  const int on = 1;
  const int off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6 && host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bound), boundLength) != 0) {
    const int error = errno;
    ::close(fd);
    return failurePrefix + "bind: " + systemMessage(error);
  }
  // The kernel caps the backlog at its own maximum.
  if (::listen(fd, 65535) != 0) {
    const int error = errno;
    ::close(fd);
    return failurePrefix + "listen: " + systemMessage(error);
  }
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
  localAddress_ = formatAddress(local);
  listenFd_ = fd;
  return {};
}

int Server::port() const {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
}

void Server::closeListener() {
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
}

std::string Server::serve() {
  int failuresInARow = 0;
  for (;;) {
    sockaddr_storage remote{};
    socklen_t remoteLength = sizeof remote;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&remote), &remoteLength, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      // A connection reset before it was taken is no failure of the server.
      if (error == EINTR || error == ECONNABORTED) continue;
      const std::string text = "accept tcp " + localAddress_ + ": accept4: " + systemMessage(error);
      if (!temporaryAcceptFailure(error)) return text;
      ++failuresInARow;
      const int delay = acceptRetryDelayMilliseconds(failuresInARow);
      logLine("http: Accept error: " + text + "; retrying in " + formatDelay(delay));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      continue;
    }
    failuresInARow = 0;
    configureConnection(fd);
    ConnectionThreads::instance().run(Job{fd, formatAddress(remote), handler_});
  }
}

std::string listenAndServe(std::string_view address, const Handler& handler) {
  Server server(handler);
  if (std::string failure = server.listen(address); !failure.empty()) return failure;
  return server.serve();
}

}  // namespace service
