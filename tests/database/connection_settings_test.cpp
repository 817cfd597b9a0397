// The operator's connection string: where it is read from, what is refused, and that no text
// made from it shows a secret.
#include "database/connection_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <variant>

namespace database {
namespace {

constexpr char kPassword[] = "s3cr3t-Pa55";

Environment environmentOf(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

std::string errorLine(const std::variant<ConnectionSettings, SettingsError>& result) {
  const auto* error = std::get_if<SettingsError>(&result);
  return error ? error->line : std::string();
}

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    path_ = std::filesystem::temp_directory_path() /
            ("connection-settings-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TEST(ConnectionSettings, UnsetOrEmptyVariablesGiveTheBuiltInAddress) {
  for (const auto& values : std::vector<std::map<std::string, std::string>>{
           {},
           {{kUriVariable, ""}},
           {{kUriFileVariable, ""}},
           {{kUriVariable, ""}, {kUriFileVariable, ""}}}) {
    const auto result = readConnectionSettings(environmentOf(values));
    ASSERT_TRUE(std::holds_alternative<ConnectionSettings>(result)) << errorLine(result);
    EXPECT_EQ(std::get<ConnectionSettings>(result).uri, "mongodb://127.0.0.1:27017");
    EXPECT_FALSE(std::get<ConnectionSettings>(result).fromOperator);
  }
}

TEST(ConnectionSettings, TheVariableOrTheFileGivesTheString) {
  const std::string uri = std::string("mongodb://app:") + kPassword +
                          "@db1:27017,db2:27017/?replicaSet=rs0&authSource=admin&tls=true";
  const auto direct = readConnectionSettings(environmentOf({{kUriVariable, uri}}));
  ASSERT_TRUE(std::holds_alternative<ConnectionSettings>(direct)) << errorLine(direct);
  EXPECT_EQ(std::get<ConnectionSettings>(direct).uri, uri);
  EXPECT_TRUE(std::get<ConnectionSettings>(direct).fromOperator);

  // Trailing white space and line feeds, as an editor or `echo` leaves them, are not part of it.
  const TempFile file(uri + " \n\r\n");
  const auto fromFile = readConnectionSettings(environmentOf({{kUriFileVariable, file.path()}}));
  ASSERT_TRUE(std::holds_alternative<ConnectionSettings>(fromFile)) << errorLine(fromFile);
  EXPECT_EQ(std::get<ConnectionSettings>(fromFile).uri, uri);
}

TEST(ConnectionSettings, ConfigurationErrorsNameTheProblemAndNoSecret) {
  const std::string secretUri = std::string("mongodb://app:") + kPassword + "@db:27017/";
  const TempFile good(secretUri);
  const TempFile blank(" \n\n");
  const std::string missing = "/nonexistent/dir/uri";
  struct Case {
    std::map<std::string, std::string> environment;
    std::string expected;  // the whole line
  };
  const std::vector<Case> cases = {
      {{{kUriVariable, secretUri}, {kUriFileVariable, good.path()}},
       "PRODUCT_CATALOG_MONGODB_URI and PRODUCT_CATALOG_MONGODB_URI_FILE are both set: set only "
       "one of them"},
      {{{kUriFileVariable, missing}},
       "Cannot read the MongoDB connection string of PRODUCT_CATALOG_MONGODB_URI_FILE=\"" +
           missing + "\": No such file or directory"},
      {{{kUriFileVariable, "/"}},
       "Cannot read the MongoDB connection string of PRODUCT_CATALOG_MONGODB_URI_FILE=\"/\": Is a "
       "directory"},
      {{{kUriFileVariable, blank.path()}},
       "Invalid MongoDB connection string PRODUCT_CATALOG_MONGODB_URI_FILE=\"" + blank.path() +
           "\": the file holds none"},
      {{{kUriVariable, std::string("postgres://app:") + kPassword + "@db/"}},
       "Invalid MongoDB connection string "
       "PRODUCT_CATALOG_MONGODB_URI=\"postgres://app:*****@db/\": not a "
       "valid MongoDB connection string: Invalid URI Schema, expecting 'mongodb://' or "
       "'mongodb+srv://'"},
      {{{kUriVariable, secretUri + "?maxPoolSize=10"}},
       "Invalid MongoDB connection string "
       "PRODUCT_CATALOG_MONGODB_URI=\"mongodb://app:*****@db:27017/"
       "?maxPoolSize=10\": maxPoolSize=10: the service sets maxPoolSize itself, to 100; leave it "
       "out"},
      {{{kUriVariable, secretUri + "?tlsCAfiles=/ca.pem"}},
       "Invalid MongoDB connection string "
       "PRODUCT_CATALOG_MONGODB_URI=\"mongodb://app:*****@db:27017/"
       "?tlsCAfiles=/ca.pem\": unknown option \"tlsCAfiles\""},
      {{{kUriVariable, "mongodb://app:pa@ss@db/"}},
       "Invalid MongoDB connection string PRODUCT_CATALOG_MONGODB_URI=\"mongodb://app:*****@db/\": "
       "more than "
       "one '@' before the hosts: write an '@' of the user name or password as %40"},
  };
  for (const Case& c : cases) {
    const std::string line = errorLine(readConnectionSettings(environmentOf(c.environment)));
    EXPECT_EQ(line, c.expected);
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    EXPECT_EQ(line.find("ss@db"), std::string::npos) << line;
  }
}

TEST(ConnectionSettings, AFileIsNamedAndItsStringShownRedacted) {
  const TempFile file(std::string("mongodb://app:") + kPassword + "@db/?directConnection=true\n");
  EXPECT_EQ(errorLine(readConnectionSettings(environmentOf({{kUriFileVariable, file.path()}}))),
            "Invalid MongoDB connection string PRODUCT_CATALOG_MONGODB_URI_FILE=\"" + file.path() +
                "\" (\"mongodb://app:*****@db/?directConnection=true\"): directConnection=true: "
                "the service "
                "sets directConnection itself, to false; leave it out");
}

// The service's own settings: refused with another value, taken with the service's own, in any
// spelling the driver takes.
TEST(ConnectionSettings, TheServicesOwnSettingsTakeOnlyTheServicesValue) {
  struct Case {
    const char* options;
    bool accepted;
  };
  const Case cases[] = {
      {"maxPoolSize=100", true},
      {"maxPoolSize=101", false},
      {"MAXPOOLSIZE=100", true},
      {"maxConnecting=2", true},
      {"maxConnecting=10", false},
      {"connectTimeoutMS=30000", true},
      {"connectTimeoutMS=1000", false},
      {"serverSelectionTimeoutMS=5000", true},
      {"serverSelectionTimeoutMS=30000", false},
      {"socketTimeoutMS=300000", true},
      {"socketTimeoutMS=100", false},
      {"heartbeatFrequencyMS=10000", true},
      {"heartbeatFrequencyMS=500", false},
      {"timeoutMS=5000", true},
      {"timeoutMS=0", false},
      {"retryReads=false", true},
      {"retryReads=true", false},
      {"retryWrites=true", true},
      {"retryWrites=false", false},
      {"directConnection=false", true},
      {"directConnection=true", false},
      {"loadBalanced=false", true},
      {"loadBalanced=true", false},
      {"readPreference=primary", true},
      {"readPreference=secondaryPreferred", false},
      {"maxPoolSize=100&maxPoolSize=5", false},
      // Unacknowledged writes would have a create answered before it is stored.
      {"w=0", false},
      {"w=1", true},
      // The deployment's own choices.
      {"replicaSet=rs0&authSource=admin&authMechanism=SCRAM-SHA-256", true},
      {"authMechanism=SCRAM-SHA-1&w=majority&journal=true&appname=catalog", true},
      {"tls=true&tlsCAFile=/etc/ca.pem&tlsCertificateKeyFile=/etc/me.pem", true},
      {"tlsAllowInvalidHostnames=true&compressors=zlib", true},
      // Options that the service's own TLS connections could not follow.
      {"tls=true&tlsDisableOCSPEndpointCheck=true", false},
  };
  for (const Case& c : cases) {
    const std::string uri = std::string("mongodb://app:pw@db1,db2/?") + c.options;
    const auto problem = checkConnectionString(uri);
    EXPECT_EQ(!problem.has_value(), c.accepted)
        << c.options << ": " << problem.value_or("accepted");
  }
}

TEST(ConnectionSettings, RedactionHidesThePasswordInEveryForm) {
  struct Case {
    const char* uri;
    const char* shown;
  };
  const Case cases[] = {
      {"mongodb://app:s3cr3t@db:27017/catalog", "mongodb://app:*****@db:27017/catalog"},
      {"mongodb://app:p%40ss%3Aw@db1,db2/?replicaSet=rs0",
       "mongodb://app:*****@db1,db2/?replicaSet=rs0"},
      {"mongodb+srv://app:pw@cluster.example.net/", "mongodb+srv://app:*****@cluster.example.net/"},
      {"mongodb://app@db/?authMechanism=MONGODB-X509",
       "mongodb://app@db/?authMechanism=MONGODB-X509"},
      {"mongodb://db:27017/", "mongodb://db:27017/"},
      {"mongodb://:pw@db/", "mongodb://:*****@db/"},
      // Malformed: the password may hold what should have been escaped.
      {"mongodb://app:p/w?x@db/", "mongodb://app:*****@db/"},
      {"app:pw@db", "app:*****@db"},
      {"mongodb://db/?tls=true&tlsCertificateKeyFilePassword=keypw&appname=a",
       "mongodb://db/?tls=true&tlsCertificateKeyFilePassword=*****&appname=a"},
      {"mongodb://db/?sslClientCertificateKeyPassword=keypw",
       "mongodb://db/?sslClientCertificateKeyPassword=*****"},
      {"mongodb://app:pw@db/?appname=a@b", "mongodb://app:*****@db/?appname=a@b"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactConnectionString(c.uri), c.shown) << c.uri;
}

TEST(ConnectionSettings, SecretsAreScrubbedAsWrittenAndDecoded) {
  const std::vector<std::string> secrets =
      secretsOf("mongodb://app:p%40ss@db/?tlsCertificateKeyFilePassword=key%20pw");
  EXPECT_EQ(hideSecrets("auth p%40ss / p@ss, key key pw and key%20pw", secrets),
            "auth ***** / *****, key ***** and *****");
  EXPECT_EQ(hideSecrets("nothing here", secrets), "nothing here");
  EXPECT_TRUE(secretsOf("mongodb://db/").empty());
  // Overlapping secrets leave no part of either shown; a secret of '*' does not feed on its
  // own replacement.
  EXPECT_EQ(hideSecrets("xabcdx", {"bcd", "ab"}), "x*****x");
  EXPECT_EQ(hideSecrets("a*b**", {"*"}), "a*****b*****");
}

}  // namespace
}  // namespace database
