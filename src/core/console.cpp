// The console's lines: each built whole first, with the local time read once per line, then
// written in one write under one lock, so that lines of concurrent writers never interleave.
#include "core/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "core/socket_io.h"

#include "core/sanitizers.h"
#ifdef SERVICE_ADDRESS_SANITIZED
#include <sanitizer/lsan_interface.h>
#endif

namespace core {
namespace {

std::mutex& consoleMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string logText(std::string_view text) {
  static const bool zoneRead = [] {
    tzset();
    return true;
  }();
  (void)zoneRead;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[40];
  const int length =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  line.reserve(static_cast<std::size_t>(length) + text.size() + 1);
  line.append(stamp, static_cast<std::size_t>(length));
  line.append(text);
  if (text.empty() || text.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace

void logLine(std::string_view text) {
  const std::string line = logText(text);
  std::lock_guard lock(consoleMutex());
  writeAll(STDERR_FILENO, line);
}

void plainLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::lock_guard lock(consoleMutex());
  writeAll(STDOUT_FILENO, line);
}

void fatal(std::string_view message, std::string_view errorText) {
  std::string text(message);
  text.append(errorText);
  logLine(text);
  ::_exit(1);
}

void endProcess(int status) {
#ifdef SERVICE_ADDRESS_SANITIZED
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

}  // namespace core
