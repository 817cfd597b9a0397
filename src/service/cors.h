// The cross-origin layer: permissive cross-origin headers on every response of the handler
// chain, and the pre-flight answer to every OPTIONS request.
#pragma once

#include "service/http.h"

namespace service {

Handler enableCORS(Handler next);

}  // namespace service
