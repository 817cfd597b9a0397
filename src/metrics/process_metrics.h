// The process's own figures, read from /proc at each scrape: resident and virtual memory, CPU
// seconds, threads, open files and their limit, and the start time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace metrics {

struct ProcessFigures {
  double residentBytes = 0;
  double virtualBytes = 0;
  double cpuSeconds = 0;
  double threads = 0;
  double startTimeSeconds = 0;  // since the Unix epoch
  double openFiles = 0;
  double maxFiles = 0;
};

// The fields of a /proc/PID/stat line that the figures take, given the clock ticks per second,
// the page size and the boot time (seconds since the epoch). Empty for a line that does not
// parse.
std::optional<ProcessFigures> parseProcessStat(std::string_view statLine, long ticksPerSecond,
                                               long pageSize, double bootTimeSeconds);

// This process's figures now; empty when /proc cannot be read.
std::optional<ProcessFigures> readProcessFigures();

// The figures as Prometheus' process_* metrics.
void appendProcessMetrics(std::string& out, const ProcessFigures& figures);

}  // namespace metrics
