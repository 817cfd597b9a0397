// Connection strings from arbitrary bytes: the checks, the redaction and the secrets never
// crash, and a text scrubbed of a string's secrets holds none of them.
#include <mongoc/mongoc.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "database/connection_settings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mongoc_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string uri(reinterpret_cast<const char*>(data), size);
  const auto problem = database::checkConnectionString(uri);
  const std::string redacted = database::redactConnectionString(uri);
  const auto secrets = database::secretsOf(uri);
  for (std::size_t i = 1; i < secrets.size(); ++i) {
    if (secrets[i].size() > secrets[i - 1].size()) __builtin_trap();  // longest first
  }
  // The replacement is made of '*': a secret of other characters cannot survive it, in the
  // string itself, its redacted form or the checks' reason.
  for (const std::string* text : {&uri, &redacted, problem ? &*problem : nullptr}) {
    if (!text) continue;
    const std::string hidden = database::hideSecrets(*text, secrets);
    for (const std::string& secret : secrets) {
      if (secret.find('*') == std::string::npos && hidden.find(secret) != std::string::npos) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
