// A small driver of the database layer for end-to-end tests: connects as the service does, runs
// one kind of operation and prints one line per operation with its outcome and elapsed time.
//
//   database-probe insert COLLECTION DOCUMENT_JSON
//   database-probe find-one COLLECTION FILTER_JSON
//   database-probe update COLLECTION FILTER_JSON UPDATE_JSON
//   database-probe delete COLLECTION FILTER_JSON
//   database-probe list COLLECTION [STOP_AFTER]    reads the cursor (and closes it early)
//   database-probe parallel COUNT COLLECTION       COUNT concurrent find-one operations
//   database-probe inserts COUNT COLLECTION        COUNT concurrent inserts of {}, one line each
//   database-probe updates COUNT COLLECTION        COUNT concurrent updates {} -> {$set: {a: 1}}
//
// Several operations run one after the other in one process when separated by "--".
//
// The collection name takes %XX escapes (so that a NUL byte can be passed). With
// PROBE_STACK_KIB set, every operation runs on a thread with a stack of that size ("service":
// the size of the service's connection threads, 256 KiB, 1 MiB under sanitizers). With
// PROBE_PAUSE_MS set, a list waits that long between its find and reading the first document.
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/event_loop.h"
#include "core/sanitizers.h"
#include "database/connect.h"
#include "database/driver_threads.h"
#include "database/operation.h"

#if defined(SERVICE_ADDRESS_SANITIZED)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

#if defined(SERVICE_ADDRESS_SANITIZED) || defined(SERVICE_THREAD_SANITIZED)
constexpr std::size_t kServiceStackSize = 1024 * 1024;
#else
constexpr std::size_t kServiceStackSize = 256 * 1024;
#endif

std::string unescape(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (p[0] == '%' && std::isxdigit(static_cast<unsigned char>(p[1])) &&
        std::isxdigit(static_cast<unsigned char>(p[2]))) {
      out += static_cast<char>(std::stoi(std::string(p + 1, 2), nullptr, 16));
      p += 2;
    } else {
      out += *p;
    }
  }
  return out;
}

struct Document {
  bson_t value;
  explicit Document(const char* json) {
    bson_error_t error;
    if (!bson_init_from_json(&value, json, -1, &error)) {
      std::fprintf(stderr, "bad JSON %s: %s\n", json, error.message);
      std::exit(2);
    }
  }
  ~Document() { bson_destroy(&value); }
};

// A document handed over to an operation, as the service hands over its large ones.
database::SharedDocument sharedDocument(const char* json) {
  const Document document(json);
  return database::SharedDocument(bson_copy(&document.value), bson_destroy);
}

std::string toJson(const bson_t* document) {
  char* json = bson_as_relaxed_extended_json(document, nullptr);
  std::string out = json ? json : "";
  bson_free(json);
  return out;
}

long elapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Runs `work` on a thread with the requested stack size (or on this thread).
void onStack(const std::function<void()>& work) {
  const char* kib = std::getenv("PROBE_STACK_KIB");
  if (!kib) {
    work();
    return;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  std::size_t size = static_cast<std::size_t>(std::atol(kib)) * 1024;
  if (std::string(kib) == "service") size = kServiceStackSize;
  pthread_attr_setstacksize(&attributes, size);
  pthread_t thread;
  auto* job = new std::function<void()>(work);
  pthread_create(
      &thread, &attributes,
      [](void* arg) -> void* {
        auto* f = static_cast<std::function<void()>*>(arg);
        (*f)();
        delete f;
        return nullptr;
      },
      job);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

// Ends the process as the service does, without running exit handlers: workers that gave up at
// a deadline may still be inside the driver. Fails when a pooled connection was used off the
// client workers (driver_threads.h). Leaks are checked first under AddressSanitizer.
[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  if (const std::uint64_t off = database::driverCallsOffDriverThreads()) {
    std::fprintf(stderr, "pooled connections used off the client workers: %llu times\n",
                 static_cast<unsigned long long>(off));
    std::_Exit(24);
  }
#if defined(SERVICE_ADDRESS_SANITIZED)
  if (__lsan_do_recoverable_leak_check() != 0) std::_Exit(23);
#endif
  std::_Exit(status);
}

// COUNT inserts started together, each on a thread of its own; one line per insert.
// A finished update command of `collection`, as the service hands over its update.
database::SharedUpdateCommand updateCommand(const std::string& collection, const char* filterJson,
                                            const char* updateJson) {
  const Document filter(filterJson);
  const Document update(updateJson);
  auto command = std::make_shared<database::UpdateCommand>(collection, filter.value);
  bson_concat(command->update(), &update.value);
  command->finish();
  return command;
}

// COUNT writes of one kind started together, one line each.
std::string concurrentWrites(const std::string& kind, int count, const std::string& collection) {
  std::vector<std::string> lines(count);
  std::vector<std::thread> threads;
  std::latch ready(count);
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      const auto started = Clock::now();
      database::Operation operation(collection);
      bool ok = false;
      if (kind == "inserts") {
        const database::SharedDocument document = sharedDocument("{}");
        ok = core::syncWait(operation.insertOne(document));
      } else {
        const database::SharedUpdateCommand command =
            updateCommand(collection, "{}", R"({"$set": {"a": 1}})");
        ok = core::syncWait(operation.updateOne(command));
      }
      lines[i] = std::string("result=") + (ok ? "ok" : "fail") +
                 " elapsed_ms=" + std::to_string(elapsedMs(started));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::string out;
  for (const std::string& line : lines) out += (out.empty() ? "" : "\n") + line;
  return out;
}

// Reads up to `stopAfter` documents (all when negative), and closes the cursor when it stops
// early; the count read.
core::Task<long> readCursor(database::Cursor* cursor, long stopAfter) {
  long count = 0;
  const bson_t* document = nullptr;
  while (stopAfter < 0 || count < stopAfter) {
    if (!(co_await cursor->next(&document))) co_return count;
    ++count;
  }
  co_await cursor->close();
  co_return count;
}

std::string runOne(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: see the top of probe.cpp\n");
    std::exit(2);
  }
  const std::string op = argv[1];
  const std::string collection = unescape(argv[2]);
  std::string line;
  const auto started = Clock::now();
  if (op == "insert" && argc == 4) {
    database::Operation operation(collection);
    const bool ok = core::syncWait(operation.insertOne(sharedDocument(argv[3])));
    line = std::string("result=") + (ok ? "ok" : "fail");
  } else if (op == "find-one" && argc == 4) {
    Document filter(argv[3]);
    bson_t found;
    bson_init(&found);
    const bool ok = core::syncWait(database::Operation(collection).findOne(&filter.value, &found));
    line = std::string("result=") + (ok ? "ok" : "fail");
    if (ok) line += " document=" + toJson(&found);
    bson_destroy(&found);
  } else if (op == "update" && argc == 5) {
    const database::SharedUpdateCommand command = updateCommand(collection, argv[3], argv[4]);
    const bool ok = core::syncWait(database::Operation(collection).updateOne(command));
    line = std::string("result=") + (ok ? "ok" : "fail");
  } else if (op == "delete" && argc == 4) {
    Document filter(argv[3]);
    const bool ok = core::syncWait(database::Operation(collection).deleteOne(&filter.value));
    line = std::string("result=") + (ok ? "ok" : "fail");
  } else if (op == "list" && (argc == 3 || argc == 4)) {
    const long stopAfter = argc == 4 ? std::atol(argv[3]) : -1;
    database::Operation operation(collection);
    bson_t empty;
    bson_init(&empty);
    std::unique_ptr<database::Cursor> cursor = core::syncWait(operation.find(&empty));
    if (!cursor) {
      line = "result=fail";
    } else {
      // PROBE_PAUSE_MS: a reader that takes its time, past the deadline if asked.
      if (const char* pause = std::getenv("PROBE_PAUSE_MS")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(pause)));
      }
      const long count = core::syncWait(readCursor(cursor.get(), stopAfter));
      const bool failed = cursor->failed();
      line = std::string("result=") + (failed ? "cursor-error" : "ok") +
             " docs=" + std::to_string(count);
      cursor.reset();
    }
  } else if ((op == "inserts" || op == "updates") && argc == 4) {
    return concurrentWrites(op, std::atoi(argv[2]), unescape(argv[3]));
  } else {
    std::fprintf(stderr, "usage: see the top of probe.cpp\n");
    std::exit(2);
  }
  return line + " elapsed_ms=" + std::to_string(elapsedMs(started));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: see the top of probe.cpp\n");
    return 2;
  }
  if (const auto failure = database::connectToMongoDB()) {
    std::fprintf(stderr, "%s%s\n", failure->message, failure->errorText.c_str());
    return 1;
  }
  std::printf("Connected to MongoDB successfully\n");
  if (std::string(argv[1]) == "parallel") {
    const int count = std::atoi(argv[2]);
    const std::string collection = unescape(argv[3]);
    std::vector<std::string> lines(count);
    std::vector<std::thread> threads;
    std::latch ready(count);  // all operations start together
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&, i] {
        ready.arrive_and_wait();
        const auto started = Clock::now();
        bson_t filter;
        bson_init(&filter);
        bson_t found;
        bson_init(&found);
        const bool ok = core::syncWait(database::Operation(collection).findOne(&filter, &found));
        lines[i] = std::string("result=") + (ok ? "ok" : "fail") +
                   " elapsed_ms=" + std::to_string(elapsedMs(started));
        bson_destroy(&found);
        bson_destroy(&filter);
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    finish(0);
  }
  // Operations separated by "--", one after the other.
  for (int first = 1; first < argc;) {
    int last = first;
    while (last < argc && std::string(argv[last]) != "--") ++last;
    std::vector<char*> args{argv[0]};
    args.insert(args.end(), argv + first, argv + last);
    std::string line;
    onStack([&] { line = runOne(static_cast<int>(args.size()), args.data()); });
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    first = last + 1;
  }
  // Stays alive a while when asked, so that tests can watch for anything sent late.
  if (const char* linger = std::getenv("PROBE_LINGER_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(linger)));
  }
  finish(0);
}
