// The diagnostic log: reading the MONGODB_LOG_* settings, building each record as one JSON
// line (documents cut at a character boundary), and writing that line in one write to standard
// error, standard output or an appended file.
#include "database/diagnostic_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <utility>

#include "core/socket_io.h"
#include "core/text.h"

namespace database {

// The driver allocates the JSON buffer and the caller must release it with bson_free, so the text
// is copied into a string first. A document that cannot be converted yields "{}", which keeps the
// record's value usable.
std::string documentJson(const bson_t* document) {
  size_t length = 0;
  char* json = bson_as_relaxed_extended_json(document, &length);
  if (!json) return "{}";
  std::string out(json, length);
  bson_free(json);
  return out;
}

// Scans the table in order and ignores case, so "Debug" and "DEBUG" both give kDebug.
LogLevel parseLogLevel(std::string_view name) {
  static constexpr std::pair<std::string_view, LogLevel> kNames[] = {
      {"off", LogLevel::kOff},       {"emergency", LogLevel::kEmergency},
      {"alert", LogLevel::kAlert},   {"critical", LogLevel::kCritical},
      {"error", LogLevel::kError},   {"warning", LogLevel::kWarning},
      {"notice", LogLevel::kNotice}, {"info", LogLevel::kInfo},
      {"debug", LogLevel::kDebug},   {"trace", LogLevel::kTrace},
  };
  for (const auto& [text, level] : kNames) {
    if (core::equalsIgnoringCase(name, text)) return level;
  }
  return LogLevel::kOff;
}

// The switch has no default, which lets the compiler warn when a new component lacks a case; the
// final return covers values outside the enum.
LogLevel LogSettings::level(LogComponent component) const {
  switch (component) {
    case LogComponent::kCommand:
      return command;
    case LogComponent::kTopology:
      return topology;
    case LogComponent::kServerSelection:
      return serverSelection;
    case LogComponent::kConnection:
      return connection;
  }
  return LogLevel::kOff;
}

// A new component has to be counted here too: open() relies on this answer and opens no
// destination when it is false.
bool LogSettings::anyOn() const {
  return command != LogLevel::kOff || topology != LogLevel::kOff ||
         serverSelection != LogLevel::kOff || connection != LogLevel::kOff;
}

LogSettings readLogSettings(const std::function<std::optional<std::string>(const char*)>& lookup) {
  auto get = [&](const char* name) -> std::optional<std::string> {
    std::optional<std::string> value = lookup(name);
    // Treating empty as unset means an empty MONGODB_LOG_ALL leaves the component settings in
    // place.
    if (value && value->empty()) return std::nullopt;
    return value;
  };
  LogSettings settings;
  auto component = [&](const char* name) {
    std::optional<std::string> value = get(name);
    return value ? parseLogLevel(*value) : LogLevel::kOff;
  };
  settings.command = component("MONGODB_LOG_COMMAND");
  settings.topology = component("MONGODB_LOG_TOPOLOGY");
  settings.serverSelection = component("MONGODB_LOG_SERVER_SELECTION");
  settings.connection = component("MONGODB_LOG_CONNECTION");
  // MONGODB_LOG_ALL wins over the variables of the single components.
  if (std::optional<std::string> all = get("MONGODB_LOG_ALL")) {
    // An unknown name here parses to kOff and so silences every component, even one set to debug
    // by its own variable.
    const LogLevel level = parseLogLevel(*all);
    settings.command = settings.topology = settings.serverSelection = settings.connection = level;
  }
  if (std::optional<std::string> path = get("MONGODB_LOG_PATH")) settings.path = *path;
  if (std::optional<std::string> length = get("MONGODB_LOG_MAX_DOCUMENT_LENGTH")) {
    std::size_t parsed = 0;
    const char* end = length->data() + length->size();
    // The whole value must be a number: "500" is taken, while "500x" stops before the end, "-5"
    // does not parse and an overflowing value reports an error, so these three keep the default.
    auto [next, failure] = std::from_chars(length->data(), end, parsed);
    if (failure == std::errc() && next == end) settings.maxDocumentLength = parsed;
  }
  return settings;
}

// The limit counts bytes before the "..." is added. With maxLength 4, "abcéd" is six bytes and
// byte 4 is the second half of "é", so the cut moves back to 3 and the result is "abc...".
std::string cutDocument(std::string_view json, std::size_t maxLength) {
  if (json.size() <= maxLength) return std::string(json);
  std::size_t cut = maxLength;
  // Step back over continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(json[cut]) & 0xC0) == 0x80) --cut;
  std::string out(json.substr(0, cut));
  out += "...";
  assert(out.size() <= maxLength + 3);
  return out;
}

// Bytes from 0x20 up, other than the quote and the backslash, pass through unchanged, so UTF-8
// text stays as it is.
void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    // Plain char may be signed; without the cast, a UTF-8 byte such as 0xC3 could be negative and
    // be taken for a control character below.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += core::hexDigit(byte >> 4);
          out += core::hexDigit(byte & 0xF);
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

LogRecord::LogRecord(std::string_view message) : message_(message) {}

// The value is escaped and quoted now, so line() can copy it out as it stands.
LogRecord& LogRecord::text(std::string_view key, std::string_view value) {
  std::string json;
  appendJsonString(json, value);
  fields_.push_back({std::string(key), std::move(json), false});
  return *this;
}

LogRecord& LogRecord::number(std::string_view key, std::int64_t value) {
  fields_.push_back({std::string(key), std::to_string(value), false});
  return *this;
}

// to_chars ignores the locale, so the decimal separator is a point, and it writes the shortest
// text that reads back as the same double.
LogRecord& LogRecord::real(std::string_view key, double value) {
  char buffer[32];
  auto [end, failure] = std::to_chars(buffer, buffer + sizeof buffer, value);
  fields_.push_back(
      {std::string(key), failure == std::errc() ? std::string(buffer, end) : "0", false});
  return *this;
}

LogRecord& LogRecord::flag(std::string_view key, bool value) {
  fields_.push_back({std::string(key), value ? "true" : "false", false});
  return *this;
}

// Kept raw because the length limit is known only when line() runs.
LogRecord& LogRecord::document(std::string_view key, std::string_view json) {
  fields_.push_back({std::string(key), std::string(json), true});
  return *this;
}

std::string LogRecord::line(std::int64_t timestampNs, std::size_t maxDocumentLength) const {
  std::string out = "{\"timestamp\":";
  out += std::to_string(timestampNs);
  out += ",\"message\":";
  appendJsonString(out, message_);
  for (const Field& field : fields_) {
    out += ',';
    appendJsonString(out, field.key);
    out += ':';
    if (field.isDocument) {
      // Cutting comes before escaping, so no escape sequence is split; the escaped text may
      // therefore be longer than the limit.
      appendJsonString(out, cutDocument(field.value, maxDocumentLength));
    } else {
      out += field.value;
    }
  }
  out += "}\n";
  return out;
}

// With every component off it succeeds without touching the path, and fd_ stays -1, which makes
// enabled() and write() do nothing.
bool DiagnosticLog::open(const LogSettings& settings, std::string* error) {
  settings_ = settings;
  fd_ = -1;
  if (!settings.anyOn()) return true;
  if (settings.path.empty() || core::equalsIgnoringCase(settings.path, "stderr")) {
    fd_ = STDERR_FILENO;
  } else if (core::equalsIgnoringCase(settings.path, "stdout")) {
    fd_ = STDOUT_FILENO;
  } else {
    // O_APPEND puts each write at the file's current end, so earlier content is kept, and
    // O_CLOEXEC keeps the descriptor out of executed programs.
    fd_ = ::open(settings.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      *error = "invalid logger options: unable to open log file: open " + settings.path + ": " +
               std::strerror(errno);
      // Back to the defaults, so every component reads as off after a failed open.
      settings_ = LogSettings{};
      return false;
    }
  }
  return true;
}

bool DiagnosticLog::enabled(LogComponent component, LogLevel recordLevel) const {
  // Every level from emergency to info switches on the informational records, debug and
  // trace all of them.
  const LogLevel level = settings_.level(component);
  if (fd_ < 0 || level == LogLevel::kOff) return false;
  // Higher values are more verbose. At kError an info record passes by the first test, but a debug
  // record fails both, since kError is below kDebug.
  return recordLevel <= LogLevel::kInfo || level >= LogLevel::kDebug;
}

// Does not look at levels: callers ask enabled() first, which also spares them building a record
// that nobody wants.
void DiagnosticLog::write(const LogRecord& record) const {
  if (fd_ < 0) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::string text =
      record.line(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
                  settings_.maxDocumentLength);
  // One write per record; a failed write loses the record and nothing else.
  core::writeAll(fd_, text);
}

// Initialising the static is thread-safe, but the log's members have no lock, so open() must
// finish before other threads use it.
DiagnosticLog& diagnosticLog() {
  static DiagnosticLog* log = new DiagnosticLog();  // lives to the end: monitor threads log late
  return *log;
}

}  // namespace database
