// The request and the response as a handler sees them. The HTTP server layer (http_server.h)
// fills a Request from the connection and frames whatever the handler writes to its
// ResponseWriter; everything above the layer (cross-origin layer, router, endpoints) speaks
// only these types.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/task.h"

namespace service {

// Header fields with case-insensitive names, kept in the order in which they were set: the
// response's, which its handler writes.
class Headers {
 public:
  // Replaces every earlier value of `name`.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // The first value of `name`, or nullptr when it is absent.
  const std::string* get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name) != nullptr; }

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The header fields of a request, read-only once parsed. A head may bring hundreds of
// thousands of tiny fields, so they are kept as one text of "name:value\n" lines rather than
// a string pair each: a field costs its own bytes, whatever their number. Names compare
// without regard to ASCII case; fields stay in the order received.
class RequestHeaders {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  class Iterator {
   public:
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using iterator_concept = std::forward_iterator_tag;
    Iterator() = default;
    Iterator(const char* at, const char* end) : at_(at), end_(end) {}
    Field operator*() const;
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    const char* at_ = nullptr;
    const char* end_ = nullptr;
  };

  // Room for fields of `bytes` bytes in all, so that a large head is stored without growing.
  void reserve(std::size_t bytes) { lines_.reserve(bytes); }
  // `name` is a token and `value` holds no line feed (the head parser has checked both).
  void add(std::string_view name, std::string_view value);
  // The first value of `name`, or nothing when it is absent.
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }

  Iterator begin() const { return {lines_.data(), lines_.data() + lines_.size()}; }
  Iterator end() const { return {lines_.data() + lines_.size(), lines_.data() + lines_.size()}; }
  // Bytes held for the fields.
  std::size_t bytesHeld() const { return lines_.capacity(); }

 private:
  std::string lines_;
};

enum class BodyRead { Complete, TooLarge, Failed };

class Request {
 public:
  virtual ~Request() = default;

  std::string method;    // any token, byte for byte as sent
  std::string target;    // exactly as sent, escapes included
  std::string path;      // the target up to its first '?', still escaped
  std::string rawQuery;  // the target after its first '?', as sent; empty when there is none
  int versionMajor = 1;
  int versionMinor = 1;
  RequestHeaders headers;
  std::string remoteAddress;  // "ip:port" of the client, for log lines

  // Reads the whole request body into `*out`; the handler is suspended, holding no thread, while
  // the body is on its way. A body longer than `limit` bytes gives TooLarge without being read
  // to its end, and the connection is closed after the response. Failed: the client went away
  // or sent a broken chunked body.
  virtual core::Task<BodyRead> readBody(std::string* out, std::size_t limit) = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header set of the response; changes after writeHeader never reach the client.
  virtual Headers& header() = 0;
  // Fixes the status and freezes the header set. Only the first call counts.
  virtual void writeHeader(int status) = 0;
  // Appends to the body, writing status 200 first when no status was written. Gives false
  // when the bytes cannot reach the client (it went away, or the status allows no body).
  virtual bool write(std::string_view bytes) = 0;
  // As write() of the blocks one after the other; they are handed over, so that a large body
  // can be sent from them rather than from a copy.
  virtual bool writeBlocks(std::vector<std::string> blocks) {
    std::string whole;
    for (const std::string& block : blocks) whole.append(block);
    return write(whole);
  }
};

// A handler is a coroutine over the request and its response, given as pointers: the connection
// that owns both outlives it. One that never waits may be an ordinary function over references:
// it runs to its end when called.
class Handler {
 public:
  Handler() = default;

  template <class F>
    requires std::is_invocable_r_v<core::Task<>, F&, ResponseWriter*, Request*>
  Handler(F f) : run_(std::move(f)) {}  // NOLINT(google-explicit-constructor)

  template <class F>
    requires std::is_void_v<std::invoke_result_t<F&, ResponseWriter&, Request&>>
  Handler(F f)  // NOLINT(google-explicit-constructor)
      : run_([f = std::move(f)](ResponseWriter* w, Request* r) -> core::Task<> {
          f(*w, *r);
          co_return;
        }) {}

  // The request and the response must outlive the coroutine.
  core::Task<> operator()(ResponseWriter* w, Request* r) const { return run_(w, r); }
  explicit operator bool() const { return static_cast<bool>(run_); }

 private:
  std::function<core::Task<>(ResponseWriter*, Request*)> run_;
};

}  // namespace service
