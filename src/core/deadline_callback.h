// A callback at a deadline on an Asio loop, cancellable from any thread. Everything done to the
// timer itself happens on the loop's thread (posted there in order), since an Asio timer is not
// safe to touch from two threads at once; the callback runs there too and must not block.
#pragma once

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

namespace core {

class DeadlineCallback : public std::enable_shared_from_this<DeadlineCallback> {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs `callback` on `loop`'s thread at `at` (at once when that has passed), unless cancelled.
  static std::shared_ptr<DeadlineCallback> start(asio::io_context& loop, Clock::time_point at,
                                                 std::function<void()> callback) {
    auto self = std::shared_ptr<DeadlineCallback>(new DeadlineCallback(loop));
    asio::post(loop, [self, at, callback = std::move(callback)]() mutable {
      self->timer_.expires_at(at);
      self->timer_.async_wait([callback = std::move(callback)](const std::error_code& error) {
        if (!error) callback();
      });
    });
    return self;
  }

  // Harmless once the callback ran or runs: a callback that has begun is not stopped.
  void cancel() {
    asio::post(loop_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  explicit DeadlineCallback(asio::io_context& loop) : loop_(loop), timer_(loop) {}
  asio::io_context& loop_;
  asio::steady_timer timer_;
};

}  // namespace core
