// The command counts. The events of one command come on the thread that ran it, right after its
// last stream call, so the stream's deadline noted on that thread is the command's own.
#include "database/command_metrics.h"

#include <chrono>

#include "database/readiness.h"

namespace database {
namespace {

thread_local std::int64_t lastStreamDeadlineNs = 0;

bool streamDeadlinePassed() {
  const std::int64_t deadline = lastStreamDeadlineNs;
  if (deadline == 0) return false;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() >= deadline;
}

}  // namespace

void noteStreamDeadline(std::int64_t deadlineNs) {
  if (metrics::enabled()) lastStreamDeadlineNs = deadlineNs;
}

metrics::CommandOutcome failureOutcome(std::uint32_t errorDomain, bool deadlinePassed) {
  switch (errorDomain) {
    // The server answered, with an error of its own.
    case MONGOC_ERROR_SERVER:
    case MONGOC_ERROR_WRITE_CONCERN:
    case MONGOC_ERROR_QUERY:
    case MONGOC_ERROR_COMMAND:
    case MONGOC_ERROR_COLLECTION:
      return metrics::CommandOutcome::ServerError;
    default:
      // No answer came: the connection failed, or the deadline stopped the wait for it.
      return deadlinePassed ? metrics::CommandOutcome::Deadline
                            : metrics::CommandOutcome::NetworkError;
  }
}

void countCommandSucceeded(const mongoc_apm_command_succeeded_t* event) {
  if (metrics::enabled()) noteServerAnswered();
  metrics::databaseCommand(mongoc_apm_command_succeeded_get_command_name(event),
                           metrics::CommandOutcome::Ok);
}

void countCommandFailed(const mongoc_apm_command_failed_t* event) {
  if (!metrics::enabled()) return;
  bson_error_t error;
  mongoc_apm_command_failed_get_error(event, &error);
  const metrics::CommandOutcome outcome = failureOutcome(error.domain, streamDeadlinePassed());
  if (outcome == metrics::CommandOutcome::ServerError) noteServerAnswered();
  metrics::databaseCommand(mongoc_apm_command_failed_get_command_name(event), outcome);
}

}  // namespace database
