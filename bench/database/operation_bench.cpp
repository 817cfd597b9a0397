// Prints how long one single-document find takes through database::Operation (client slot,
// pooled client, server check, hand-off to the client's worker, the deadline stream) and, as
// the reference in the same run, the same find on a plain single-threaded driver client. The
// two alternate, so that both see the same server and machine load. Needs a server on
// 127.0.0.1:27017 (scripts/jongodb.sh start). Figures only; nothing is asserted.
//
//   operation_bench [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "database/client_pool.h"
#include "database/connect.h"
#include "database/operation.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kCollection[] = "operation_bench";

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

struct Figures {
  double median, p99;
};

Figures summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (const auto failure = database::connectToMongoDB()) {
    std::fprintf(stderr, "%s%s\n", failure->message, failure->errorText.c_str());
    return 1;
  }

  mongoc_client_t* plain = mongoc_client_new(database::kConnectionString);
  mongoc_collection_t* collection =
      mongoc_client_get_collection(plain, database::kDatabaseName, kCollection);
  bson_t document;
  bson_init(&document);
  BSON_APPEND_INT32(&document, "_id", 1);
  bson_error_t error;
  mongoc_collection_delete_one(collection, &document, nullptr, nullptr, &error);
  if (!mongoc_collection_insert_one(collection, &document, nullptr, nullptr, &error)) {
    std::fprintf(stderr, "insert failed: %s\n", error.message);
    return 1;
  }
  bson_t opts;
  bson_init(&opts);
  BSON_APPEND_INT64(&opts, "limit", 1);
  BSON_APPEND_BOOL(&opts, "singleBatch", true);

  std::vector<double> layer, reference;
  int failures = 0;
  for (int i = 0; i < rounds + rounds / 10; ++i) {
    const bool warmUp = i < rounds / 10;
    auto started = Clock::now();
    {
      bson_t found;
      bson_init(&found);
      if (!service::runToEnd(database::Operation(kCollection).findOne(document, &found))) ++failures;
      bson_destroy(&found);
    }
    const auto layerTime = Clock::now() - started;

    started = Clock::now();
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(collection, &document, &opts, nullptr);
    const bson_t* found = nullptr;
    if (!mongoc_cursor_next(cursor, &found)) ++failures;
    mongoc_cursor_destroy(cursor);
    const auto referenceTime = Clock::now() - started;

    if (!warmUp) {
      layer.push_back(micros(layerTime));
      reference.push_back(micros(referenceTime));
    }
  }
  const Figures a = summarise(layer), b = summarise(reference);
  std::printf("rounds %d, failures %d\n", rounds, failures);
  std::printf("find one through Operation:  median %8.1f us  p99 %8.1f us\n", a.median, a.p99);
  std::printf("find one on a plain client:  median %8.1f us  p99 %8.1f us\n", b.median, b.p99);
  std::printf("ratio (Operation / plain):   median %8.2f      p99 %8.2f\n", a.median / b.median,
              a.p99 / b.p99);
  std::fflush(stdout);
  std::_Exit(0);
}
