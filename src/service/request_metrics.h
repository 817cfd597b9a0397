// Counting requests: a handler wrapped so that each request it serves is counted by endpoint
// and status, timed, and seen in progress meanwhile.
#pragma once

#include "service/http.h"

namespace metrics {

// `handler` itself while metrics are off; else `handler` wrapped in the counting, by the
// endpoints that start-up labelled with the route table's paths (setRouteLabels) and "other".
service::Handler instrument(service::Handler handler);

}  // namespace metrics
