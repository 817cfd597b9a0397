// The diagnostic log: its settings from the variables, cut documents, the form of a record's
// line, the file it opens and appends to, and the levels that decide what is written.
#include "database/diagnostic_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace database {
namespace {

// Apart from letter case the match is exact. Blanks are not trimmed ("debug " gives kOff), short
// forms are not accepted ("warn" gives kOff although "warning" is a level), and neither are
// digits.
TEST(LogLevelTest, NamesAreReadWithoutRegardToCase) {
  const std::pair<const char*, LogLevel> cases[] = {
      {"off", LogLevel::kOff},
      {"OFF", LogLevel::kOff},
      {"Emergency", LogLevel::kEmergency},
      {"alert", LogLevel::kAlert},
      {"CRITICAL", LogLevel::kCritical},
      {"error", LogLevel::kError},
      {"warning", LogLevel::kWarning},
      {"Notice", LogLevel::kNotice},
      {"info", LogLevel::kInfo},
      {"DeBuG", LogLevel::kDebug},
      {"trace", LogLevel::kTrace},
      // Anything else switches nothing on.
      {"", LogLevel::kOff},
      {"verbose", LogLevel::kOff},
      {"debug ", LogLevel::kOff},
      {"warn", LogLevel::kOff},
      {"1", LogLevel::kOff},
  };
  // The name is printed in quotes so that a failure of the empty name or of the one with a
  // trailing blank can be recognised.
  for (const auto& [name, level] : cases) {
    EXPECT_EQ(parseLogLevel(name), level) << '"' << name << '"';
  }
}

// One row is a whole environment and the settings expected from it. A name missing from the map is
// an unset variable, while a name mapped to "" is set but empty, and the rows rely on that
// difference.
struct SettingsCase {
  const char* label;
  std::map<std::string, std::string> environment;
  // The rows fill these four by position and they share one type, so changing their order here
  // would compile and silently check the wrong component.
  LogLevel command, topology, serverSelection, connection;
  std::string path;
  std::size_t maxDocumentLength;
};

// MONGODB_LOG_ALL replaces the component levels even when it says "off", so topology at "debug"
// ends as kOff. The length has to be a number as a whole: "12abc" gives the default 1000 rather
// than 12, whereas "0" is a valid length and stays 0.
TEST(LogSettingsTest, VariablesGiveTheLevelsPathAndLength) {
  using L = LogLevel;
  const SettingsCase cases[] = {
      {"nothing set", {}, L::kOff, L::kOff, L::kOff, L::kOff, "", 1000},
      {"one component",
       {{"MONGODB_LOG_COMMAND", "debug"}},
       L::kDebug,
       L::kOff,
       L::kOff,
       L::kOff,
       "",
       1000},
      {"all components",
       {{"MONGODB_LOG_ALL", "info"}},
       L::kInfo,
       L::kInfo,
       L::kInfo,
       L::kInfo,
       "",
       1000},
      {"all wins over a component",
       {{"MONGODB_LOG_ALL", "off"}, {"MONGODB_LOG_TOPOLOGY", "debug"}},
       L::kOff,
       L::kOff,
       L::kOff,
       L::kOff,
       "",
       1000},
      {"an empty value counts as unset",
       {{"MONGODB_LOG_ALL", ""}, {"MONGODB_LOG_CONNECTION", "trace"}},
       L::kOff,
       L::kOff,
       L::kOff,
       L::kTrace,
       "",
       1000},
      {"each component its own",
       {{"MONGODB_LOG_SERVER_SELECTION", "notice"}, {"MONGODB_LOG_TOPOLOGY", "Trace"}},
       L::kOff,
       L::kTrace,
       L::kNotice,
       L::kOff,
       "",
       1000},
      {"path and length",
       {{"MONGODB_LOG_ALL", "debug"},
        {"MONGODB_LOG_PATH", "/tmp/x.log"},
        {"MONGODB_LOG_MAX_DOCUMENT_LENGTH", "20"}},
       L::kDebug,
       L::kDebug,
       L::kDebug,
       L::kDebug,
       "/tmp/x.log",
       20},
      {"length zero",
       {{"MONGODB_LOG_MAX_DOCUMENT_LENGTH", "0"}},
       L::kOff,
       L::kOff,
       L::kOff,
       L::kOff,
       "",
       0},
      {"a length that is no number keeps the default",
       {{"MONGODB_LOG_MAX_DOCUMENT_LENGTH", "12abc"}},
       L::kOff,
       L::kOff,
       L::kOff,
       L::kOff,
       "",
       1000},
      {"a negative length keeps the default",
       {{"MONGODB_LOG_MAX_DOCUMENT_LENGTH", "-5"}},
       L::kOff,
       L::kOff,
       L::kOff,
       L::kOff,
       "",
       1000},
  };
  for (const SettingsCase& c : cases) {
    // The lookup is passed in as a function, so the rows never touch the real environment of the
    // process and cannot influence one another.
    const LogSettings settings =
        readLogSettings([&](const char* name) -> std::optional<std::string> {
          auto found = c.environment.find(name);
          // Only an absent name gives nullopt. An empty value is passed on as an empty string, so
          // treating it as unset is left to readLogSettings, and the row with the empty
          // MONGODB_LOG_ALL checks that.
          if (found == c.environment.end()) return std::nullopt;
          return found->second;
        });
    EXPECT_EQ(settings.command, c.command) << c.label;
    EXPECT_EQ(settings.topology, c.topology) << c.label;
    EXPECT_EQ(settings.serverSelection, c.serverSelection) << c.label;
    EXPECT_EQ(settings.connection, c.connection) << c.label;
    EXPECT_EQ(settings.path, c.path) << c.label;
    EXPECT_EQ(settings.maxDocumentLength, c.maxDocumentLength) << c.label;
  }
}

// The limit counts bytes of the kept text, and the three dots come on top: the 7-byte document cut
// at 6 gives 9 bytes. In the last rows the character occupies bytes 2 to 5, so limits 2, 3 and 4
// all fall back to "x" and only 5 keeps it.
TEST(CutDocumentTest, CutsAtCharacterBoundariesAndMarksTheCut) {
  // The literals with "cd" are split in two because c and d are hex digits, which the escape
  // before them would otherwise swallow.
  const struct {
    std::string json;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"{\"a\":1}", 100, "{\"a\":1}"},
      {"{\"a\":1}", 7, "{\"a\":1}"},  // exactly the length: unchanged
      {"{\"a\":1}", 6, "{\"a\":1..."},
      {"{\"a\":1}", 0, "..."},
      // "é" is two bytes: a cut inside it steps back before it.
      {"ab\xC3\xA9"
       "cd",
       3, "ab..."},
      {"ab\xC3\xA9"
       "cd",
       4, "ab\xC3\xA9..."},
      // A four-byte character cut after one, two or three of its bytes.
      {"x\xF0\x9F\x98\x80y", 2, "x..."},
      {"x\xF0\x9F\x98\x80y", 3, "x..."},
      {"x\xF0\x9F\x98\x80y", 4, "x..."},
      {"x\xF0\x9F\x98\x80y", 5, "x\xF0\x9F\x98\x80..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cutDocument(c.json, c.max), c.expected) << c.json << " at " << c.max;
  }
}

// Fields appear in the order of the calls. The document is cut before it is escaped: its first 10
// bytes are { "insert" with both quotes, and the backslashes added afterwards do not count against
// the limit. The time is passed in, which keeps the whole line predictable, including the newline
// that ends it.
TEST(LogRecordTest, LineHasTimestampAndMessageFirstAndEscapesText) {
  const std::string line = LogRecord("Command \"started\"")
                               .text("commandName", "in\\sert\n\x01")
                               .number("requestId", -7)
                               .flag("awaited", false)
                               .document("command", "{ \"insert\" : \"items\" }")
                               .line(1700000000123456789, 10);
  EXPECT_EQ(line,
            "{\"timestamp\":1700000000123456789,\"message\":\"Command \\\"started\\\"\","
            "\"commandName\":\"in\\\\sert\\n\\u0001\",\"requestId\":-7,\"awaited\":false,"
            "\"command\":\"{ \\\"insert\\\"...\"}\n");
}

// Gives each test a fresh directory, so that a log left by another test or a parallel run cannot
// be mistaken for its own.
class DiagnosticLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/diagnostic-log-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the log goes first. Tests that create no log make
    // this call fail, which does not matter.
    std::remove((directory_ + "/log.txt").c_str());
    rmdir(directory_.c_str());
  }
  std::string directory_;
};

TEST_F(DiagnosticLogFileTest, FileIsCreatedThenAppendedOneLinePerRecord) {
  const std::string path = directory_ + "/log.txt";
  {
    // The inner scope closes the stream, so the earlier line is in the file before the log opens
    // it.
    std::ofstream existing(path);
    existing << "earlier\n";
  }
  LogSettings settings;
  // At least one component must be on, since a log that is entirely off opens no file.
  settings.command = LogLevel::kDebug;
  settings.path = path;
  DiagnosticLog log;
  std::string error;
  ASSERT_TRUE(log.open(settings, &error)) << error;
  log.write(LogRecord("first"));
  log.write(LogRecord("second").number("n", 2));

  // The log is still open here, so the records must have reached the file by the time write
  // returns.
  std::ifstream in(path);
  std::string first, second, third, rest;
  std::getline(in, first);
  std::getline(in, second);
  std::getline(in, third);
  EXPECT_EQ(first, "earlier");
  // The closing brace in the pattern shows that a record without fields ends right after its
  // message.
  EXPECT_NE(second.find("\"message\":\"first\"}"), std::string::npos) << second;
  // Searching backwards from position 0 tests for a prefix. The time itself varies, so only its
  // key is compared.
  EXPECT_EQ(second.rfind("{\"timestamp\":", 0), 0u) << second;
  EXPECT_NE(third.find("\"message\":\"second\",\"n\":2}"), std::string::npos) << third;
  EXPECT_FALSE(std::getline(in, rest));
}

// The parent directory does not exist and open must not create it; the system's own reason has to
// follow the fixed prefix.
TEST_F(DiagnosticLogFileTest, UnopenableFileFailsWithTheLoggerText) {
  LogSettings settings;
  settings.topology = LogLevel::kInfo;
  settings.path = directory_ + "/missing/log.txt";
  DiagnosticLog log;
  std::string error;
  EXPECT_FALSE(log.open(settings, &error));
  EXPECT_EQ(error.rfind("invalid logger options: unable to open log file: ", 0), 0u) << error;
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

// Having nothing to log is a success for open, and a path alone does not cause the file to be
// created.
TEST_F(DiagnosticLogFileTest, LogThatIsOffOpensNothing) {
  LogSettings settings;
  settings.path = directory_ + "/log.txt";
  DiagnosticLog log;
  std::string error;
  EXPECT_TRUE(log.open(settings, &error));
  EXPECT_NE(access(settings.path.c_str(), F_OK), 0);
  EXPECT_FALSE(log.enabled(LogComponent::kCommand, LogLevel::kInfo));
}

TEST(DiagnosticLogTest, LevelDecidesWhichRecordsAreWritten) {
  LogSettings settings;
  settings.path = "stderr";
  settings.command = LogLevel::kInfo;
  settings.topology = LogLevel::kTrace;
  settings.connection = LogLevel::kEmergency;
  DiagnosticLog log;
  std::string error;
  ASSERT_TRUE(log.open(settings, &error));
  EXPECT_TRUE(log.enabled(LogComponent::kCommand, LogLevel::kInfo));
  EXPECT_FALSE(log.enabled(LogComponent::kCommand, LogLevel::kDebug));
  EXPECT_TRUE(log.enabled(LogComponent::kTopology, LogLevel::kDebug));
  // A component set to kEmergency still lets info through and stops only at debug.
  EXPECT_TRUE(log.enabled(LogComponent::kConnection, LogLevel::kInfo));
  EXPECT_FALSE(log.enabled(LogComponent::kConnection, LogLevel::kDebug));
  // This component was never set and keeps its default, which is off.
  EXPECT_FALSE(log.enabled(LogComponent::kServerSelection, LogLevel::kInfo));
}

}  // namespace
}  // namespace database
