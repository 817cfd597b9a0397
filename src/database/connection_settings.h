// The operator's connection string: PRODUCT_CATALOG_MONGODB_URI, or a file named by
// PRODUCT_CATALOG_MONGODB_URI_FILE (for systemd credentials and container secrets). Unset or
// empty, the service connects to mongodb://127.0.0.1:27017 as it always has.
//
// The string brings what the deployment decides (hosts, credentials, authSource and
// authMechanism, TLS and its files, replicaSet, write concern, ...). The settings the service's
// guarantees rest on stay the service's own (kServiceOptions): a string may repeat them with
// the service's value, and any other value is refused before anything connects.
//
// No text made here shows a password: a string shown has everything between the first ':'
// after "://" and the last '@' replaced by "*****" (so "mongodb://user:*****@host/..."), and the
// value of tlsCertificateKeyFilePassword too; hideSecrets scrubs any text of the secrets of the
// string in use.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace database {

inline constexpr char kUriVariable[] = "PRODUCT_CATALOG_MONGODB_URI";
inline constexpr char kUriFileVariable[] = "PRODUCT_CATALOG_MONGODB_URI_FILE";
inline constexpr char kDefaultConnectionString[] = "mongodb://127.0.0.1:27017";
inline constexpr char kHiddenSecret[] = "*****";

// One setting that belongs to the service, with the only value a string may give it.
struct ServiceOption {
  const char* name;  // lower case, as the driver stores option names
  const char* value;
  enum class Kind { kInteger, kBoolean, kWord } kind;
};

// Pool of 100 and 2 connecting at once, the driver's time-outs as the service sets them, its
// retries, discovery from the seeds, reads from the primary, and the per-request deadline: the
// values of client_pool, deadline_stream and deadline, which must change together with these.
inline constexpr ServiceOption kServiceOptions[] = {
    {"maxpoolsize", "100", ServiceOption::Kind::kInteger},
    {"maxconnecting", "2", ServiceOption::Kind::kInteger},
    {"connecttimeoutms", "30000", ServiceOption::Kind::kInteger},
    {"serverselectiontimeoutms", "5000", ServiceOption::Kind::kInteger},
    {"sockettimeoutms", "300000", ServiceOption::Kind::kInteger},
    {"heartbeatfrequencyms", "10000", ServiceOption::Kind::kInteger},
    {"timeoutms", "5000", ServiceOption::Kind::kInteger},
    {"retryreads", "false", ServiceOption::Kind::kBoolean},
    {"retrywrites", "true", ServiceOption::Kind::kBoolean},
    {"directconnection", "false", ServiceOption::Kind::kBoolean},
    {"loadbalanced", "false", ServiceOption::Kind::kBoolean},
    {"readpreference", "primary", ServiceOption::Kind::kWord},
};

// The connection string in use; `fromOperator` is false for the built-in default.
struct ConnectionSettings {
  std::string uri;
  bool fromOperator = false;
};

// A configuration error: the one line to log (no secret in it).
struct SettingsError {
  std::string line;
};

using Environment = std::function<std::optional<std::string>(const char* name)>;

// Reads the variables (and the file), checks the string and refuses what the service cannot
// take. On success the string's secrets are registered for hideSecrets.
std::variant<ConnectionSettings, SettingsError> readConnectionSettings(
    const Environment& environment);

// The driver's parse of the string and the service's own checks: empty when it can be used,
// else the reason (without secrets).
std::optional<std::string> checkConnectionString(const std::string& uri);

// The string with its password and TLS key password replaced (see the top of this file).
std::string redactConnectionString(std::string_view uri);

// The secrets of the string, as written and percent-decoded; empty ones left out.
std::vector<std::string> secretsOf(std::string_view uri);

// `text` with every secret in `secrets` replaced by "*****".
std::string hideSecrets(std::string text, const std::vector<std::string>& secrets);

// `text` with the secrets of the string in use replaced. Safe from any thread once start-up has
// read the settings.
std::string hideSecrets(std::string text);

}  // namespace database
