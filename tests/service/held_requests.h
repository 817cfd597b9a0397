// Test helpers of the connection loops: requests held off the loop until the test lets them go,
// a handler that holds "/held", a listener's absence, and an answer's body.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/suspension.h"
#include "core/task.h"
#include "service/http.h"

namespace service {

// Far more than the socket buffers of a client that reads nothing hold.
inline constexpr std::size_t kLargeAnswer = 8 * 1024 * 1024;
// One loop, so that what a test posts to the loop (a stop) reaches it before what the test's
// connections send afterwards.
inline constexpr int kOneLoop = 1;

inline std::string bodyOf(const std::string& response) {
  return response.substr(response.find("\r\n\r\n") + 4);
}

// Requests held off the loop until the test lets them go, as a database step holds them: the
// request's coroutine is suspended with its loop's Resumer, and the test's thread resumes it
// through that Resumer, as a database thread does.
class HeldRequests {
 public:
  struct Hold {
    HeldRequests& owner;
    bool await_ready() const { return false; }
    bool await_suspend(std::coroutine_handle<> suspended) {
      std::lock_guard lock(owner.mutex_);
      ++owner.entered_;
      owner.changed_.notify_all();
      if (owner.released_) return false;
      owner.waiting_.emplace_back(core::currentResumer(), suspended);
      return true;
    }
    void await_resume() const {}
  };
  Hold hold() { return Hold{*this}; }

  // False when fewer than `count` requests are held after a generous wait.
  bool waitUntilHeld(int count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_ >= count; });
  }
  // Every held request had a Resumer to go back with.
  bool everyHoldHadAResumer() {
    std::lock_guard lock(mutex_);
    for (const auto& [resumer, suspended] : waiting_) {
      if (resumer == nullptr) return false;
    }
    return true;
  }
  void release() {
    std::vector<std::pair<core::Resumer*, std::coroutine_handle<>>> waiting;
    {
      std::lock_guard lock(mutex_);
      released_ = true;
      waiting.swap(waiting_);
    }
    for (const auto& [resumer, suspended] : waiting) resumer->resume(suspended);
  }
  // Like release(), for holds that share one loop: they go on in the order they were held,
  // one after another in a single turn of the loop, so that what the first does when it
  // yields cannot run before the others are on their way.
  void releaseInOneTurn() {
    std::vector<std::pair<core::Resumer*, std::coroutine_handle<>>> waiting;
    {
      std::lock_guard lock(mutex_);
      released_ = true;
      waiting.swap(waiting_);
    }
    if (waiting.empty()) return;
    std::vector<std::coroutine_handle<>> handles;
    for (const auto& [resumer, suspended] : waiting) handles.push_back(suspended);
    waiting.front().first->resume(resumeInTurn(std::move(handles)).handle);
  }

 private:
  // A coroutine that, once resumed, resumes each handle in turn, then ends.
  struct InTurn {
    struct promise_type {
      InTurn get_return_object() {
        return {std::coroutine_handle<promise_type>::from_promise(*this)};
      }
      std::suspend_always initial_suspend() noexcept { return {}; }
      std::suspend_never final_suspend() noexcept { return {}; }
      void return_void() {}
      void unhandled_exception() { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
  };
  static InTurn resumeInTurn(std::vector<std::coroutine_handle<>> handles) {
    for (const std::coroutine_handle<> h : handles) h.resume();
    co_return;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool released_ = false;
  std::vector<std::pair<core::Resumer*, std::coroutine_handle<>>> waiting_;
};

// True when nothing listens on the port. The port of a listener that was bound to port 0 is
// free again once it stops listening, and the kernel may give it to this very client as its
// own port: a connection of the client to itself is no listener either.
inline bool connectionRefused(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
  if (!refused) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    refused = local.sin_port == address.sin_port;
  }
  ::close(fd);
  return refused;
}

// A handler whose "/held" requests wait off the loop; every answer names its path.
inline Handler holdingHandler(HeldRequests& held) {
  return [&held](ResponseWriter* w, Request* r) -> core::Task<> {
    if (r->path == "/held") co_await held.hold();
    w->write("answer of " + r->path);
  };
}

}  // namespace service
