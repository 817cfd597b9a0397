// Prints what one single-document find costs through database::Operation (client slot, pooled
// client, server check, the deadline stream, and the worker when the work needs it) and, as
// the reference in the same run, the same find on a plain single-threaded driver client: wall
// time and CPU time per find. The two alternate in phases of a few hundred finds, the process's
// CPU time (getrusage, all threads: the layer's worker and timer threads count) read around
// each phase, so that both see the same server and machine load. Run it pinned, client and
// server on one core (bench/database/operation_bench.sh), so that the figures measure the
// code rather than where the scheduler wakes threads. Needs a server on 127.0.0.1:27017.
// Figures only; nothing is asserted.
//
//   operation_bench [ROUNDS]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/event_loop.h"
#include "database/client_pool.h"
#include "database/connect.h"
#include "database/operation.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kCollection[] = "operation_bench";
constexpr int kPhase = 250;  // finds per phase

double cpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Per-find figures of one kind of find, phase by phase.
struct Phases {
  std::vector<double> wall, cpu;
  int failures = 0;

  void measure(const std::function<bool()>& find, bool keep) {
    const double cpuBefore = cpuMicros();
    const auto started = Clock::now();
    for (int i = 0; i < kPhase; ++i) {
      if (!find()) ++failures;
    }
    const double wallPerFind = micros(Clock::now() - started) / kPhase;
    const double cpuPerFind = (cpuMicros() - cpuBefore) / kPhase;
    if (keep) {
      wall.push_back(wallPerFind);
      cpu.push_back(cpuPerFind);
    }
  }
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = std::max(argc > 1 ? std::atoi(argv[1]) : 5000, kPhase * 4);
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

  const auto throughLayer = [&] {
    bson_t found;
    bson_init(&found);
    const bool ok = core::syncWait(database::Operation(kCollection).findOne(&document, &found));
    bson_destroy(&found);
    return ok;
  };
  const auto onPlainClient = [&] {
    mongoc_cursor_t* cursor =
        mongoc_collection_find_with_opts(collection, &document, &opts, nullptr);
    const bson_t* found = nullptr;
    const bool ok = mongoc_cursor_next(cursor, &found);
    mongoc_cursor_destroy(cursor);
    return ok;
  };

  Phases layer, reference;
  const int phases = rounds / kPhase;
  for (int i = 0; i < phases + 2; ++i) {
    const bool warmUp = i < 2;
    layer.measure(throughLayer, !warmUp);
    reference.measure(onPlainClient, !warmUp);
  }
  const double layerWall = median(layer.wall), plainWall = median(reference.wall);
  const double layerCpu = median(layer.cpu), plainCpu = median(reference.cpu);
  std::printf("finds %d per kind in phases of %d, failures %d\n", phases * kPhase, kPhase,
              layer.failures + reference.failures);
  std::printf("per find, median of phases     wall us   CPU us\n");
  std::printf("  through Operation            %7.1f  %7.1f\n", layerWall, layerCpu);
  std::printf("  on a plain client            %7.1f  %7.1f\n", plainWall, plainCpu);
  std::printf("  ratio (Operation / plain)    %7.2f  %7.2f\n", layerWall / plainWall,
              layerCpu / plainCpu);
  std::fflush(stdout);
  std::_Exit(0);
}
