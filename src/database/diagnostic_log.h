// The database client's diagnostic log: switched on by the MONGODB_LOG_* variables when the
// client is created, written as one JSON object per line with "timestamp" (nanoseconds since the
// Unix epoch) and "message" before the record's own keys. The driver feeds it through its
// monitoring events; this layer adds its own records for the server-selection wait and for
// checking clients out of the pool.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace database {

// The levels of the logging variables, in their order of severity.
enum class LogLevel {
  kOff,
  kEmergency,
  kAlert,
  kCritical,
  kError,
  kWarning,
  kNotice,
  kInfo,
  kDebug,
  kTrace
};

// Case-insensitive; any unknown name reads as off.
LogLevel parseLogLevel(std::string_view name);

enum class LogComponent { kCommand, kTopology, kServerSelection, kConnection };

inline constexpr std::size_t kDefaultMaxDocumentLength = 1000;

struct LogSettings {
  LogLevel command = LogLevel::kOff;
  LogLevel topology = LogLevel::kOff;
  LogLevel serverSelection = LogLevel::kOff;
  LogLevel connection = LogLevel::kOff;
  std::string path;  // empty or "stderr": standard error; "stdout" in any case: standard output
  std::size_t maxDocumentLength = kDefaultMaxDocumentLength;

  LogLevel level(LogComponent component) const;
  bool anyOn() const;
};

// Reads the variables through `lookup` (the environment in the service; a table in tests). A
// variable that is unset or empty is absent.
LogSettings readLogSettings(const std::function<std::optional<std::string>(const char*)>& lookup);

// A document's JSON text cut to at most `maxLength` bytes at a UTF-8 character boundary and then
// ended with "...", or the text unchanged when it fits.
std::string cutDocument(std::string_view json, std::size_t maxLength);

// Appends `text` to `out` as a JSON string literal.
void appendJsonString(std::string& out, std::string_view text);

// A document as relaxed extended JSON, for a record's document values.
std::string documentJson(const bson_t* document);

// One record: the message and the record's own keys, in the order added.
class LogRecord {
 public:
  explicit LogRecord(std::string_view message);
  LogRecord& text(std::string_view key, std::string_view value);
  LogRecord& number(std::string_view key, std::int64_t value);
  LogRecord& real(std::string_view key, double value);
  LogRecord& flag(std::string_view key, bool value);
  // A document's JSON text, cut to the configured length, as a string value.
  LogRecord& document(std::string_view key, std::string_view json);
  // The whole line, the timestamp first.
  std::string line(std::int64_t timestampNs, std::size_t maxDocumentLength) const;

 private:
  struct Field {
    std::string key;
    std::string value;  // ready JSON, or the raw document text when `isDocument`
    bool isDocument;
  };
  std::string message_;
  std::vector<Field> fields_;
};

// The process-wide log. Opened once, before the client exists; written from any thread.
class DiagnosticLog {
 public:
  // Opens the destination. False with `error` set when a log file cannot be opened.
  bool open(const LogSettings& settings, std::string* error);
  // Whether a record of `recordLevel` (info or debug) of the component is written.
  bool enabled(LogComponent component, LogLevel recordLevel) const;
  // One write of one line.
  void write(const LogRecord& record) const;

 private:
  LogSettings settings_;
  int fd_ = -1;
};

DiagnosticLog& diagnosticLog();

}  // namespace database
