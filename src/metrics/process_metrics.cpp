// The process's figures from /proc/self/stat (memory, CPU, threads, start), /proc/stat (the
// boot time that the start is counted from) and /proc/self/fd (open files).
#include "metrics/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace metrics {
namespace {

// Reads to end of stream instead of asking for a size, since /proc files report a length of 0. A
// file that cannot be opened gives an empty string, which parseProcessStat rejects for want of a
// ')'.
std::string readFile(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives 0 when no "btime " line is found; the start time then counts from boot, not from the
// epoch.
double bootTimeSeconds() {
  std::istringstream lines(readFile("/proc/stat"));
  std::string line;
  while (std::getline(lines, line)) {
    // Searching backwards from position 0 can match only at the line's start; the 6 skips "btime "
    // with its space.
    if (line.rfind("btime ", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  }
  return 0;
}

double openFileCount() {
  DIR* directory = ::opendir("/proc/self/fd");
  if (!directory) return 0;
  double count = 0;
  while (const dirent* entry = ::readdir(directory)) {
    // Leaves out "." and ".."; descriptor entries are plain numbers. With 0, 1 and 2 open, the
    // directory itself adds a fourth entry, and the result is 3.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(directory);
  return count - 1;  // the directory's own descriptor
}

void appendMetric(std::string& out, const char* name, const char* type, const char* help,
                  double value) {
  char number[64];
  // 17 significant digits let a double be read back exactly, and whole numbers of up to 17 digits
  // print without an exponent.
  std::snprintf(number, sizeof number, "%.17g", value);
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  out.append(name).append(" ").append(number).append("\n");
}

}  // namespace

std::optional<ProcessFigures> parseProcessStat(std::string_view statLine, long ticksPerSecond,
                                               long pageSize, double bootTimeSeconds) {
  // The command name (field 2) may hold spaces and parentheses: the fields start after the
  // last ')'.
  const std::size_t close = statLine.rfind(')');
  // sysconf reports failure as -1; this check also keeps the divisions below from dividing by
  // zero.
  if (close == std::string_view::npos || ticksPerSecond <= 0) return std::nullopt;
  std::istringstream fields{std::string(statLine.substr(close + 1))};
  std::vector<std::string> values;
  for (std::string value; fields >> value;) values.push_back(value);
  // values[0] is field 3 (the state): field n is values[n - 3].
  if (values.size() < 22) return std::nullopt;
  // The highest field used, 24, is values[21], hence the minimum of 22 values above. Raise that
  // minimum before reading a later field.
  auto field = [&](int n) {
    return std::strtod(values[static_cast<std::size_t>(n - 3)].c_str(), nullptr);
  };
  ProcessFigures figures;
  // User plus system ticks: 250 and 50 at 100 ticks per second make 3 seconds.
  figures.cpuSeconds = (field(14) + field(15)) / static_cast<double>(ticksPerSecond);
  figures.threads = field(20);
  // Field 22 counts ticks since boot: 5000 at 100 per second is 50 seconds after the boot time.
  figures.startTimeSeconds = bootTimeSeconds + field(22) / static_cast<double>(ticksPerSecond);
  figures.virtualBytes = field(23);
  // Counted in pages, unlike the virtual size, which is already in bytes.
  figures.residentBytes = field(24) * static_cast<double>(pageSize);
  return figures;
}

std::optional<ProcessFigures> readProcessFigures() {
  auto figures = parseProcessStat(readFile("/proc/self/stat"), ::sysconf(_SC_CLK_TCK),
                                  ::sysconf(_SC_PAGESIZE), bootTimeSeconds());
  if (!figures) return std::nullopt;
  // The stat line holds neither descriptor figure, so both are filled in here.
  figures->openFiles = openFileCount();
  rlimit limit{};
  // The soft limit is the one enforced; if the call fails, maxFiles stays 0.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    figures->maxFiles = static_cast<double>(limit.rlim_cur);
  return figures;
}

// Adds to the end of `out` and keeps what it already holds.
void appendProcessMetrics(std::string& out, const ProcessFigures& figures) {
  appendMetric(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
               figures.residentBytes);
  appendMetric(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
               figures.virtualBytes);
  appendMetric(out, "process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.", figures.cpuSeconds);
  appendMetric(out, "process_threads", "gauge", "Number of OS threads in the process.",
               figures.threads);
  appendMetric(out, "process_open_fds", "gauge", "Number of open file descriptors.",
               figures.openFiles);
  appendMetric(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
               figures.maxFiles);
  appendMetric(out, "process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.", figures.startTimeSeconds);
}

}  // namespace metrics
