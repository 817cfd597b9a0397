// The metrics: counts added up over threads that count at the same time, scrape meanwhile and
// end (the test ThreadSanitizer runs), histogram buckets at their bounds, the exposition's
// form, the request wrapper's statuses, and the metrics listener's answers over real sockets.
// Metrics are process-wide and only grow, so every check compares a scrape with an earlier one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.h"
#include "service/metrics_listener.h"
#include "service/request_metrics.h"
#include "service/router.h"
#include "socket_client.h"

namespace metrics {
namespace {

// The value of the sample whose name and labels are `series` exactly; -1 when absent.
double sample(const std::string& text, const std::string& series) {
  // The line feed in front and the space behind make the match cover a whole name: neither a
  // longer name that ends in the series nor one that only begins with it is taken.
  const std::string key = "\n" + series + " ";
  // The text gets a line feed in front as well, so that a sample on its very first line is found.
  const std::size_t at = ("\n" + text).find(key);
  if (at == std::string::npos) return -1;
  // The position counts from the lengthened text, one character ahead of the original, hence the
  // minus one. With the text "a 5" and the series "a", the key has 3 characters and is found at 0,
  // so the number is read from index 2, the "5".
  return std::strtod(text.c_str() + at + key.size() - 1, nullptr);
}

// The service's route table, whose paths label the endpoints.
service::Router serviceRoutes() {
  service::Router routes;
  for (const char* path : {"/create", "/products", "/get", "/update", "/delete"}) {
    // The handlers do nothing and are not run by these tests; only the paths they are registered
    // under are read.
    routes.handle(path,
                  [](service::ResponseWriter*, service::Request*) -> core::Task<> { co_return; });
  }
  return routes;
}

class MetricsTest : public ::testing::Test {
 protected:
  // GoogleTest runs this once, before the first test of the suite. The five paths become the known
  // endpoint labels, which is why "/create/" is expected under "other" further down.
  static void SetUpTestSuite() {
    enable();
    setRouteLabels(serviceRoutes().paths());
  }
};

// The labels must stand in the order the exposition writes them, endpoint before status, because
// sample() compares text and does not parse labels.
std::string requests(const char* endpoint, int status) {
  return std::string("product_catalog_http_requests_total{endpoint=\"") + endpoint +
         "\",status=\"" + std::to_string(status) + "\"}";
}

TEST_F(MetricsTest, CountsOfConcurrentThreadsAddUpWhileScrapesRunAndThreadsEnd) {
  const std::string before = exposition();
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::atomic<bool> counting{true};
  std::atomic<bool> scrapesMonotonic{true};
  // A scraper reads while the counters move: the counts it sees never go back.
  std::thread scraper([&] {
    double last = 0;
    while (counting.load()) {
      // A series that has not been counted yet is absent and reads as -1; the clamp turns that
      // into the 0 it stands for.
      const double now = std::max(0.0, sample(exposition(), requests("/get", 200)));
      if (now < last) scrapesMonotonic.store(false);
      last = now;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread's number is captured by value, since the loop goes on changing its variable while
    // the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < kRounds; ++i) {
        requestStarted();
        // Every fourth round answers 404: 5000 of a thread's 20000 rounds, and 200 in the other
        // 15000.
        requestFinished(endpointOf("/get"), i % 4 == 0 ? 404 : 200, 0.002);
        // Nothing in the round sets the state back, so the waiting_head check at the end relies on
        // the gauge's destructor, which runs as each round ends.
        ConnectionGauge gauge;
        gauge.set(ConnectionState::WaitingHead);
        SlotWait wait;
        // Even rounds are granted a slot and give it back; odd rounds let the wait end ungranted.
        // Both kinds must leave the waiters gauge and both must count as a wait.
        if (i % 2 == 0) {
          wait.granted();
          slotReleased();
        }
        databaseCommand(t % 2 ? "find" : "insert",
                        i % 3 ? CommandOutcome::Ok : CommandOutcome::Deadline);
        if (i % 100 == 0) deadlineExpired();
        databaseConnectionOpened();
        databaseConnectionClosed();
      }
    });  // each thread ends here: its counts must survive it
  }
  // The counting threads are joined before the scraper is told to stop, so scrapes also run while
  // threads end. The last scrape follows both joins and therefore sees the final counts.
  for (std::thread& thread : threads) thread.join();
  counting.store(false);
  scraper.join();
  const std::string after = exposition();

  EXPECT_TRUE(scrapesMonotonic.load());
  const double total = kThreads * kRounds;
  // All figures are whole numbers far below the limit of a double's exact integers, so plain
  // equality holds: 120000 answers of 200 and 40000 of 404 out of 160000.
  EXPECT_EQ(
      sample(after, requests("/get", 200)) - std::max(0.0, sample(before, requests("/get", 200))),
      total * 3 / 4);
  EXPECT_EQ(
      sample(after, requests("/get", 404)) - std::max(0.0, sample(before, requests("/get", 404))),
      total / 4);
  const std::string count =
      "product_catalog_http_request_duration_seconds_count{endpoint=\"/get\"}";
  // Nothing is clamped here: a series absent from the earlier scrape would read as -1 and give
  // 160001, so the histogram must already be listed in it.
  EXPECT_EQ(sample(after, count) - sample(before, count), total);
  const std::string deadlineFinds =
      "product_catalog_database_commands_total{command=\"find\",outcome=\"deadline\"}";
  const std::string okInserts =
      "product_catalog_database_commands_total{command=\"insert\",outcome=\"ok\"}";
  // Half the threads run finds and half inserts; a third of each one's commands hit the deadline.
  const double deadlineRounds = (kRounds + 2) / 3;
  // The integer division rounds up: rounds 0, 3, ... 19998 make 6667 per thread, so the four
  // threads with odd numbers add 26668 finds that hit the deadline.
  EXPECT_EQ(sample(after, deadlineFinds) - std::max(0.0, sample(before, deadlineFinds)),
            kThreads / 2 * deadlineRounds);
  EXPECT_EQ(sample(after, okInserts) - std::max(0.0, sample(before, okInserts)),
            kThreads / 2 * (kRounds - deadlineRounds));
  EXPECT_EQ(sample(after, "product_catalog_database_deadline_expiries_total") -
                sample(before, "product_catalog_database_deadline_expiries_total"),
            kThreads * kRounds / 100);
  // Every gauge is back where it was.
  for (const char* gauge :
       {"product_catalog_http_requests_in_progress", "product_catalog_database_slots_in_use",
        "product_catalog_database_slot_waiters", "product_catalog_database_connections",
        "product_catalog_http_connections{state=\"waiting_head\"}"}) {
    EXPECT_EQ(sample(after, gauge), sample(before, gauge)) << gauge;
  }
  const std::string waits = "product_catalog_database_slot_wait_seconds_count";
  // The 80000 waits that ended without a slot are included.
  EXPECT_EQ(sample(after, waits) - sample(before, waits), total);
}

TEST_F(MetricsTest, DurationsFallInTheFirstBucketWhoseBoundTheyDoNotExceed) {
  struct Case {
    double seconds;
    const char* firstBucket;  // the smallest `le` that counts it
  };
  const Case cases[] = {
      {0.00005, "0.0001"}, {0.0001, "0.0001"}, {0.00010001, "0.00025"},
      {0.003, "0.005"},    {1.0, "1"},         {9.99, "10"},
      {10.0, "10"},        {10.5, "+Inf"},
  };
  // The bounds must stay in ascending order for the loop below, and be spelled as the exposition
  // spells them, "1" and not "1.0".
  const std::vector<std::string> bounds = {
      "0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05",
      "0.1",    "0.25",    "0.5",    "1",     "2.5",    "5",     "10",   "+Inf"};
  for (const Case& c : cases) {
    const std::string before = exposition();
    // Pairs with requestFinished() so that the in-progress gauge returns to its level; a later
    // check expects it at exactly 0.
    requestStarted();
    requestFinished(endpointOf("/delete"), 204, c.seconds);
    const std::string after = exposition();
    bool reached = false;
    for (const std::string& bound : bounds) {
      // Buckets are cumulative, so once the first one is reached all later ones must grow too. For
      // 0.003 the five buckets up to "0.0025" stay as they were and those from "0.005" to "+Inf"
      // gain one.
      reached = reached || bound == c.firstBucket;
      const std::string series =
          "product_catalog_http_request_duration_seconds_bucket{endpoint=\"/delete\",le=\"" +
          bound + "\"}";
      EXPECT_EQ(sample(after, series) - sample(before, series), reached ? 1 : 0)
          << c.seconds << " le " << bound;
    }
  }
}

TEST_F(MetricsTest, ExpositionNamesEveryFamilyOnceWithItsTypeAndEscapesLabelValues) {
  // The label value's quote, backslash and line feed come out escaped.
  const std::string series =
      "product_catalog_database_commands_total{command=\"we\\\"ird\\\\name\\n\",outcome=\"server_"
      "error\"}";
  const double before = std::max(0.0, sample(exposition(), series));
  // The command is passed raw here, with a real quote, backslash and line feed; only the series
  // looked up holds the escaped form.
  databaseCommand("we\"ird\\name\n", CommandOutcome::ServerError);
  const std::string text = exposition();
  EXPECT_EQ(sample(text, series) - before, 1);
  for (const char* family :
       {"product_catalog_http_requests_total counter",
        "product_catalog_http_request_duration_seconds histogram",
        "product_catalog_http_requests_in_progress gauge", "product_catalog_http_connections gauge",
        "product_catalog_http_max_connections gauge",
        "product_catalog_http_idle_connections_closed_total counter",
        "product_catalog_database_commands_total counter",
        "product_catalog_database_deadline_expiries_total counter",
        "product_catalog_database_retries_total counter",
        "product_catalog_database_slots_in_use gauge",
        "product_catalog_database_slot_waiters gauge",
        "product_catalog_database_slot_wait_seconds histogram",
        "product_catalog_database_connections gauge", "process_resident_memory_bytes gauge",
        "process_cpu_seconds_total counter", "process_threads gauge", "process_open_fds gauge",
        "process_start_time_seconds gauge"}) {
    // Name, type and line end are matched together, so a family listed with another type fails as
    // well.
    const std::string type = std::string("# TYPE ") + family + "\n";
    const std::size_t at = text.find(type);
    EXPECT_NE(at, std::string::npos) << family;
    // If the first search found nothing, adding one to npos wraps to 0 and this search covers the
    // whole text again, so only the check above fails.
    EXPECT_EQ(text.find(type, at + 1), std::string::npos) << family;
  }
  EXPECT_GT(sample(text, "process_resident_memory_bytes"), 1e6);
  EXPECT_GE(sample(text, "process_threads"), 1);
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(MetricsTest, WrappedHandlerCountsTheStatusItAnswers) {
  struct Case {
    const char* path;
    const char* endpoint;
    std::function<void(service::ResponseWriter&)> answer;
    int status;
  };
  // The cases cover a status set explicitly, one implied by a body, one implied by no answer at
  // all, a second writeHeader() that must not replace the first, a path outside the labels, and a
  // handler that throws.
  const Case cases[] = {
      {"/create", "/create",
       [](service::ResponseWriter& w) {
         w.writeHeader(201);
         w.write("{}");
       },
       201},
      {"/get", "/get", [](service::ResponseWriter& w) { w.write("body"); }, 200},
      {"/products", "/products", [](service::ResponseWriter&) {}, 200},
      {"/update", "/update",
       [](service::ResponseWriter& w) {
         w.writeHeader(400);
         w.writeHeader(500);
       },
       400},
      {"/create/", "other", [](service::ResponseWriter& w) { w.writeHeader(301); }, 301},
      {"/delete", "/delete", [](service::ResponseWriter&) { throw std::runtime_error("boom"); },
       500},
  };
  for (const Case& c : cases) {
    const std::string before = exposition();
    // The handler refers to the case by reference; the server is local to the iteration and so is
    // gone before the case is.
    service::TestServer server(
        instrument([&c](service::ResponseWriter& w, service::Request&) { c.answer(w); }));
    service::exchange(server.port(), std::string("GET ") + c.path +
                                         " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    // This scrape follows the exchange directly, so the wrapper must have counted the request by
    // the time the client has its answer.
    const std::string after = exposition();
    EXPECT_EQ(sample(after, requests(c.endpoint, c.status)) -
                  std::max(0.0, sample(before, requests(c.endpoint, c.status))),
              1)
        << c.path;
    // This is an absolute value, not a difference: it holds only while every request started
    // earlier in the process has also been finished, the one whose handler throws included.
    EXPECT_EQ(sample(after, "product_catalog_http_requests_in_progress"), 0) << c.path;
  }
}

TEST(MetricsListenerAddress, TakesOnlyLiteralAddressesWithAPort) {
  struct Case {
    const char* value;
    bool wellFormed;
  };
  // An IPv6 address needs brackets and an IPv4 address must not have them. Ports run from 1 to
  // 65535 in digits only, so a sign or a letter is refused, as are host names.
  const Case cases[] = {
      {"127.0.0.1:9464", true},  {"[::1]:9464", true},       {"0.0.0.0:1", true},
      {"[::]:65535", true},      {"127.0.0.1", false},       {":9464", false},
      {"localhost:9464", false}, {"::1:9464", false},        {"[::1]", false},
      {"127.0.0.1:0", false},    {"127.0.0.1:65536", false}, {"127.0.0.1:94a4", false},
      {"127.0.0.1:", false},     {"127.0.0.1:+946", false},  {"[127.0.0.1]:9464", false},
      {"1.2.3:9464", false},
  };
  for (const Case& c : cases) {
    // The check returns a value for an address it refuses and an empty optional for a good one,
    // hence the negation.
    EXPECT_EQ(!checkListenAddress(c.value).has_value(), c.wellFormed) << c.value;
  }
}

TEST(MetricsListener, AnswersMetricsLivenessAndReadinessAndNothingElse) {
  std::atomic<bool> ready{true};
  // An empty optional means ready; a text is the reason, which becomes the body of the 503 answer.
  // The flag is atomic because the server reads it while the test changes it.
  service::TestServer server(metricsHandler([&ready]() -> std::optional<std::string> {
    if (ready.load()) return std::nullopt;
    return "no usable database server";
  }));
  auto get = [&](const std::string& method, const std::string& path) {
    return service::exchange(server.port(), method + " " + path + " HTTP/1.1\r\nHost: a\r\n\r\n");
  };
  EXPECT_NE(get("GET", "/livez").find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  const std::string readyAnswer = get("GET", "/readyz");
  EXPECT_EQ(readyAnswer.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(readyAnswer.substr(readyAnswer.size() - 6), "ready\n");
  const std::string metricsAnswer = get("GET", "/metrics");
  EXPECT_NE(metricsAnswer.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos);
  EXPECT_NE(metricsAnswer.find("\nproduct_catalog_ready 1\n"), std::string::npos);

  // From here on only readiness changes: the same server must answer 503 with the reason and show
  // the gauge at 0, while liveness stays at 200.
  ready.store(false);
  const std::string notReady = get("GET", "/readyz");
  EXPECT_EQ(notReady.substr(0, 34), "HTTP/1.1 503 Service Unavailable\r\n");
  // The leading line end closes the blank line after the headers, so these 28 characters show that
  // the body is the reason and a line feed, nothing more.
  EXPECT_EQ(notReady.substr(notReady.size() - 28), "\r\nno usable database server\n");
  EXPECT_NE(get("GET", "/metrics").find("\nproduct_catalog_ready 0\n"), std::string::npos);
  EXPECT_NE(get("GET", "/livez").find("HTTP/1.1 200 OK\r\n"), std::string::npos);

  // A known path with another method gets 404 like an unknown path, and a trailing slash makes a
  // different path.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/"},
                                                        {"GET", "/create"},
                                                        {"GET", "/products?collection=a"},
                                                        {"POST", "/metrics"},
                                                        {"DELETE", "/livez"},
                                                        {"GET", "/metrics/"},
                                                        {"GET", "/readyz?x=1"}}) {
    const std::string answer = get(method, path);
    // The server is still not ready, so a 503 shows that the request reached the readiness answer;
    // an unmatched path would give 404.
    if (path == "/readyz?x=1") {
      EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 503")
          << path;  // the query does not change the path
    } else {
      EXPECT_EQ(answer.substr(0, 22), "HTTP/1.1 404 Not Found") << method << " " << path;
    }
  }
}

}  // namespace
}  // namespace metrics
