// Reading and checking the operator's connection string, and keeping its secrets out of every
// text the service writes.
#include "database/connection_settings.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace database {
namespace {

// A connection string is short; a bigger file is not one (and is not read whole).
constexpr std::size_t kMaxFileBytes = 64 * 1024;

// Every option the driver knows, and the service's own that it does not (maxConnecting,
// timeoutMS). Anything else is a mistake the operator would want to hear of: the driver would
// silently ignore it.
constexpr const char* kKnownOptions[] = {
    MONGOC_URI_APPNAME,
    MONGOC_URI_AUTHMECHANISM,
    MONGOC_URI_AUTHMECHANISMPROPERTIES,
    MONGOC_URI_AUTHSOURCE,
    MONGOC_URI_CANONICALIZEHOSTNAME,
    MONGOC_URI_CONNECTTIMEOUTMS,
    MONGOC_URI_COMPRESSORS,
    MONGOC_URI_DIRECTCONNECTION,
    MONGOC_URI_GSSAPISERVICENAME,
    MONGOC_URI_HEARTBEATFREQUENCYMS,
    MONGOC_URI_JOURNAL,
    MONGOC_URI_LOADBALANCED,
    MONGOC_URI_LOCALTHRESHOLDMS,
    MONGOC_URI_MAXIDLETIMEMS,
    MONGOC_URI_MAXPOOLSIZE,
    MONGOC_URI_MAXSTALENESSSECONDS,
    MONGOC_URI_MINPOOLSIZE,
    MONGOC_URI_READCONCERNLEVEL,
    MONGOC_URI_READPREFERENCE,
    MONGOC_URI_READPREFERENCETAGS,
    MONGOC_URI_REPLICASET,
    MONGOC_URI_RETRYREADS,
    MONGOC_URI_RETRYWRITES,
    MONGOC_URI_SAFE,
    MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
    MONGOC_URI_SERVERSELECTIONTRYONCE,
    MONGOC_URI_SLAVEOK,
    MONGOC_URI_SOCKETCHECKINTERVALMS,
    MONGOC_URI_SOCKETTIMEOUTMS,
    MONGOC_URI_SRVSERVICENAME,
    MONGOC_URI_SRVMAXHOSTS,
    MONGOC_URI_TLS,
    MONGOC_URI_TLSCERTIFICATEKEYFILE,
    MONGOC_URI_TLSCERTIFICATEKEYFILEPASSWORD,
    MONGOC_URI_TLSCAFILE,
    MONGOC_URI_TLSALLOWINVALIDCERTIFICATES,
    MONGOC_URI_TLSALLOWINVALIDHOSTNAMES,
    MONGOC_URI_TLSINSECURE,
    MONGOC_URI_W,
    MONGOC_URI_WAITQUEUEMULTIPLE,
    MONGOC_URI_WAITQUEUETIMEOUTMS,
    MONGOC_URI_WTIMEOUTMS,
    MONGOC_URI_ZLIBCOMPRESSIONLEVEL,
    MONGOC_URI_SSL,
    MONGOC_URI_SSLCLIENTCERTIFICATEKEYFILE,
    MONGOC_URI_SSLCLIENTCERTIFICATEKEYPASSWORD,
    MONGOC_URI_SSLCERTIFICATEAUTHORITYFILE,
    MONGOC_URI_SSLALLOWINVALIDCERTIFICATES,
    MONGOC_URI_SSLALLOWINVALIDHOSTNAMES,
    "maxconnecting",
    "timeoutms",
};

// Options the driver knows but that the service's own TLS connections cannot follow: the
// driver keeps them where a stream initiator cannot read them.
constexpr const char* kUnsupportedOptions[] = {MONGOC_URI_TLSDISABLECERTIFICATEREVOCATIONCHECK,
                                               MONGOC_URI_TLSDISABLEOCSPENDPOINTCHECK};

// Options whose value is a secret.
constexpr const char* kSecretOptions[] = {MONGOC_URI_TLSCERTIFICATEKEYFILEPASSWORD,
                                          MONGOC_URI_SSLCLIENTCERTIFICATEKEYPASSWORD};

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Where the parts of a string are, found the way that hides the most when the string is
// malformed: the credentials end at the last '@' before the options (see layoutOf), and the
// password runs from the first ':' after "://" to there.
struct Layout {
  std::size_t credentialsStart = 0;
  std::size_t at = std::string_view::npos;          // the last '@'
  std::size_t colon = std::string_view::npos;       // before the password
  std::size_t queryStart = std::string_view::npos;  // just after the '?'
};

Layout layoutOf(std::string_view uri) {
  Layout layout;
  const std::size_t scheme = uri.find("://");
  layout.credentialsStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The last '@' before the options, or, when a '?' comes first (a malformed password may
  // hold one), the last '@' of all.
  const std::size_t question = uri.find('?', layout.credentialsStart);
  std::size_t at =
      question == std::string_view::npos ? std::string_view::npos : uri.rfind('@', question);
  if (at == std::string_view::npos || at < layout.credentialsStart) at = uri.rfind('@');
  if (at != std::string_view::npos && at >= layout.credentialsStart) {
    layout.at = at;
    const std::size_t colon = uri.find(':', layout.credentialsStart);
    if (colon < at) layout.colon = colon;
  }
  const std::size_t hosts =
      layout.at == std::string_view::npos ? layout.credentialsStart : layout.at + 1;
  const std::size_t options = uri.find('?', hosts);
  if (options != std::string_view::npos) layout.queryStart = options + 1;
  return layout;
}

struct Option {
  std::string_view key;  // as written
  std::string_view value;
};

std::vector<Option> optionsOf(std::string_view uri, const Layout& layout) {
  std::vector<Option> options;
  if (layout.queryStart == std::string_view::npos) return options;
  std::string_view query = uri.substr(layout.queryStart);
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    const std::size_t equals = pair.find('=');
    if (!pair.empty()) {
      options.push_back(equals == std::string_view::npos
                            ? Option{pair, {}}
                            : Option{pair.substr(0, equals), pair.substr(equals + 1)});
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return options;
}

bool isSecretOption(std::string_view key) {
  const std::string name = lowerCase(percentDecoded(key));
  return std::any_of(std::begin(kSecretOptions), std::end(kSecretOptions),
                     [&](const char* secret) { return name == secret; });
}

bool sameValue(const ServiceOption& option, std::string_view given) {
  const std::string value = lowerCase(percentDecoded(given));
  if (option.kind != ServiceOption::Kind::kInteger) return value == option.value;
  if (value.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long number = std::strtoll(value.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && number == std::strtoll(option.value, nullptr, 10);
}

// One line: control characters shown as \xNN.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

void ignoreDriverLog(mongoc_log_level_t, const char*, const char*, void*) {}

std::atomic<const std::vector<std::string>*> secretsInUse{nullptr};

std::optional<std::string> readFile(const std::string& path, std::string* content) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::string(std::strerror(errno));
  char buffer[4096];
  std::optional<std::string> failure;
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    content->append(buffer, got);
    if (content->size() > kMaxFileBytes) {
      failure = "larger than 64 KiB, which no connection string is";
      break;
    }
    if (got < sizeof buffer) {
      if (std::ferror(file)) failure = std::string(std::strerror(errno));
      break;
    }
  }
  std::fclose(file);
  return failure;
}

}  // namespace

std::string redactConnectionString(std::string_view uri) {
  const Layout layout = layoutOf(uri);
  std::string out;
  std::size_t rest = 0;
  if (layout.colon != std::string_view::npos) {
    out.append(uri.substr(0, layout.colon + 1));
    out += kHiddenSecret;
    rest = layout.at;
  }
  if (layout.queryStart == std::string_view::npos) {
    out.append(uri.substr(rest));
    return out;
  }
  out.append(uri.substr(rest, layout.queryStart - rest));
  bool first = true;
  for (const Option& option : optionsOf(uri, layout)) {
    if (!first) out += '&';
    first = false;
    out.append(option.key);
    if (option.value.data() == nullptr && option.value.empty()) continue;
    out += '=';
    if (isSecretOption(option.key)) {
      out += kHiddenSecret;
    } else {
      out.append(option.value);
    }
  }
  // Empty pairs ("a=1&&b=2") are dropped above; a trailing '&' is kept as written.
  if (!uri.empty() && uri.back() == '&') out += '&';
  return out;
}

std::vector<std::string> secretsOf(std::string_view uri) {
  std::vector<std::string> secrets;
  auto add = [&](std::string_view raw) {
    if (raw.empty()) return;
    secrets.emplace_back(raw);
    std::string decoded = percentDecoded(raw);
    if (decoded != raw && !decoded.empty()) secrets.push_back(std::move(decoded));
  };
  const Layout layout = layoutOf(uri);
  if (layout.colon != std::string_view::npos)
    add(uri.substr(layout.colon + 1, layout.at - layout.colon - 1));
  for (const Option& option : optionsOf(uri, layout)) {
    if (isSecretOption(option.key)) add(option.value);
  }
  // Longest first, so that a secret holding another is replaced whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return secrets;
}

// Every character of every occurrence of a secret is covered, and each run of covered
// characters becomes one "*****": overlapping secrets leave no part of either shown, and a
// replacement is never searched again, so the text cannot grow without end.
std::string hideSecrets(std::string text, const std::vector<std::string>& secrets) {
  std::vector<bool> covered(text.size(), false);
  bool any = false;
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 1)) {
      std::fill(covered.begin() + static_cast<std::ptrdiff_t>(at),
                covered.begin() + static_cast<std::ptrdiff_t>(at + secret.size()), true);
      any = true;
    }
  }
  if (!any) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!covered[at]) {
      out += text[at];
    } else if (at == 0 || !covered[at - 1]) {
      out += kHiddenSecret;
    }
  }
  return out;
}

std::string hideSecrets(std::string text) {
  const std::vector<std::string>* secrets = secretsInUse.load(std::memory_order_acquire);
  if (!secrets) return text;
  return hideSecrets(std::move(text), *secrets);
}

std::optional<std::string> checkConnectionString(const std::string& uri) {
  const std::vector<std::string> secrets = secretsOf(uri);
  // The driver reports what it ignores through its log, which the service never shows.
  mongoc_log_set_handler(ignoreDriverLog, nullptr);
  bson_error_t error;
  mongoc_uri_t* parsed = mongoc_uri_new_with_error(uri.c_str(), &error);
  if (!parsed)
    return "not a valid MongoDB connection string: " + hideSecrets(error.message, secrets);
  mongoc_uri_destroy(parsed);

  const Layout layout = layoutOf(uri);
  // The driver reads the credentials up to the first '@' and takes the rest for a host: a
  // password holding a bare '@' would be cut in two, and half of it shown as a host name.
  const std::string_view beforeQuery = std::string_view(uri).substr(
      layout.credentialsStart, uri.find('?', layout.credentialsStart) - layout.credentialsStart);
  if (std::count(beforeQuery.begin(), beforeQuery.end(), '@') > 1) {
    return "more than one '@' before the hosts: write an '@' of the user name or password as %40";
  }
  for (const Option& option : optionsOf(uri, layout)) {
    const std::string name = lowerCase(percentDecoded(option.key));
    const bool known = std::any_of(std::begin(kKnownOptions), std::end(kKnownOptions),
                                   [&](const char* k) { return name == k; });
    if (std::any_of(std::begin(kUnsupportedOptions), std::end(kUnsupportedOptions),
                    [&](const char* k) { return name == k; })) {
      return "option \"" + std::string(option.key) + "\" is not supported";
    }
    if (!known) return "unknown option \"" + hideSecrets(std::string(option.key), secrets) + "\"";
    for (const ServiceOption& own : kServiceOptions) {
      if (name == own.name && !sameValue(own, option.value)) {
        return std::string(option.key) + "=" + hideSecrets(std::string(option.value), secrets) +
               ": the service sets " + std::string(option.key) + " itself, to " + own.value +
               "; leave it out";
      }
    }
    // A create is answered 201 once the database has stored it: unacknowledged writes would
    // answer before anything is known.
    if (name == MONGOC_URI_W && percentDecoded(option.value) == "0") {
      return std::string(option.key) +
             "=0: the service answers a write only once the database "
             "has acknowledged it";
    }
  }
  return std::nullopt;
}

std::variant<ConnectionSettings, SettingsError> readConnectionSettings(
    const Environment& environment) {
  const std::optional<std::string> direct = environment(kUriVariable);
  const std::optional<std::string> file = environment(kUriFileVariable);
  const bool hasDirect = direct && !direct->empty();
  const bool hasFile = file && !file->empty();
  if (hasDirect && hasFile) {
    return SettingsError{std::string(kUriVariable) + " and " + kUriFileVariable +
                         " are both set: set only one of them"};
  }
  if (!hasDirect && !hasFile) return ConnectionSettings{kDefaultConnectionString, false};

  std::string uri;
  std::string source;
  if (hasDirect) {
    uri = *direct;
    source = std::string(kUriVariable) + "=\"" + printable(redactConnectionString(uri)) + "\"";
  } else {
    const std::string named = std::string(kUriFileVariable) + "=\"" + printable(*file) + "\"";
    if (const auto failure = readFile(*file, &uri)) {
      return SettingsError{"Cannot read the MongoDB connection string of " + named + ": " +
                           *failure};
    }
    while (!uri.empty() && std::isspace(static_cast<unsigned char>(uri.back()))) uri.pop_back();
    if (uri.empty()) {
      return SettingsError{"Invalid MongoDB connection string " + named + ": the file holds none"};
    }
    source = named + " (\"" + printable(redactConnectionString(uri)) + "\")";
  }
  if (const auto problem = checkConnectionString(uri)) {
    return SettingsError{"Invalid MongoDB connection string " + source + ": " +
                         printable(*problem)};
  }
  // With the driver's own reading of them. Published once, before anything connects; kept to
  // the end of the process.
  auto* secrets = new std::vector<std::string>(secretsOf(uri));
  if (mongoc_uri_t* parsed = mongoc_uri_new_with_error(uri.c_str(), nullptr)) {
    for (const char* secret : {mongoc_uri_get_password(parsed),
                               mongoc_uri_get_option_as_utf8(
                                   parsed, MONGOC_URI_TLSCERTIFICATEKEYFILEPASSWORD, nullptr)}) {
      if (secret && *secret) secrets->emplace_back(secret);
    }
    mongoc_uri_destroy(parsed);
  }
  std::sort(secrets->begin(), secrets->end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // A reader may still hold an earlier set (only tests read the settings twice): kept too.
  static auto* earlier = new std::vector<const std::vector<std::string>*>();
  if (const auto* previous = secretsInUse.exchange(secrets, std::memory_order_acq_rel)) {
    earlier->push_back(previous);
  }
  return ConnectionSettings{uri, true};
}

}  // namespace database
