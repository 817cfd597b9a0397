// Counting requests: a handler wrapped so that each request it serves is counted by endpoint
// and status, timed, and seen in progress meanwhile.
#pragma once

#include "service/http.h"
#include "service/router.h"

namespace metrics {

// `handler` itself while metrics are off; else `handler` wrapped in the counting, by the
// endpoints of `routes` (labelled with their paths) and "other".
service::Handler instrument(service::Handler handler, const service::Router& routes);

}  // namespace metrics
