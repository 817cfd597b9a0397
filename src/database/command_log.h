// Command logging: the driver's command events as "Command started / succeeded / failed" records
// of the diagnostic log, and as the command counts of the metrics. Command events copy every
// command, so they are registered only when someone reads them.
#pragma once

#include <mongoc/mongoc.h>

namespace database {

// Registers the command callbacks that the diagnostic log's settings and the metrics need
// (possibly none).
void addCommandCallbacks(mongoc_apm_callbacks_t* callbacks);

}  // namespace database
