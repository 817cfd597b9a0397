// A temporary in a co_await expression must be destroyed once, after the awaiting coroutine
// resumes. GCC 12 destroys one twice when it is an argument of the awaitable, here a lambda
// turned into the std::function an awaiter takes, as a job handed to a worker is: whether the
// co_await stands in a declaration, a condition or an assignment. The same expression with the
// job named first is correct. This program is why CMake refuses GCC older than 13: it must
// print "ok" for every case and exit 0 with a compiler before the refusal may be lifted, e.g.
//   g++-13 -std=c++20 -O2 tests/compiler/coroutine_temporaries.cpp -o /tmp/t && /tmp/t
// (g++ 12.2 prints "destroyed twice" for the three temporary cases and exits 1.)
#include <coroutine>
#include <cstdio>
#include <exception>
#include <functional>
#include <set>
#include <utility>

namespace {

std::multiset<const void*> alive;
int destroyedTwice = 0;

// Records where each copy lives; holds nothing on the heap, so a second destruction is seen
// here and harms nothing else.
struct Tracked {
  Tracked() { alive.insert(this); }
  Tracked(const Tracked&) { alive.insert(this); }
  Tracked& operator=(const Tracked&) = default;
  ~Tracked() {
    const auto it = alive.find(this);
    if (it == alive.end()) {
      ++destroyedTwice;
    } else {
      alive.erase(it);
    }
  }
};

std::coroutine_handle<> parked;

// Suspends until main resumes it, as a request waits for a worker.
struct RunJob {
  std::function<int()> job;
  explicit RunJob(std::function<int()> j) : job(std::move(j)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting) noexcept { parked = awaiting; }
  int await_resume() const { return job(); }
};

struct Started {
  struct promise_type {
    Started get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

int result = 0;

Started namedJob() {
  const Tracked tracked;
  std::function<int()> job = [tracked] { return 7; };
  const int value = co_await RunJob(std::move(job));
  result = value;
}

Started temporaryInDeclaration() {
  const Tracked tracked;
  const int value = co_await RunJob([tracked] { return 7; });
  result = value;
}

Started temporaryInCondition() {
  const Tracked tracked;
  if (co_await RunJob([tracked] { return 7; }) == 7) result = 7;
}

Started temporaryInAssignment() {
  const Tracked tracked;
  result = co_await RunJob([tracked] { return 7; });
}

}  // namespace

int main() {
  const struct {
    const char* name;
    Started (*run)();
  } cases[] = {
      {"job named before the co_await", namedJob},
      {"temporary job, co_await in a declaration", temporaryInDeclaration},
      {"temporary job, co_await in a condition", temporaryInCondition},
      {"temporary job, co_await in an assignment", temporaryInAssignment},
  };
  int failed = 0;
  for (const auto& c : cases) {
    result = 0;
    destroyedTwice = 0;
    parked = {};
    c.run();
    if (parked) parked.resume();
    const bool ok = result == 7 && destroyedTwice == 0 && alive.empty();
    std::printf("%-44s %s (result %d, destroyed twice %d, left alive %zu)\n", c.name,
                ok ? "ok" : "FAULT", result, destroyedTwice, alive.size());
    if (!ok) ++failed;
    alive.clear();
  }
  return failed == 0 ? 0 : 1;
}
