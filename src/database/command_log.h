// Command logging: the driver's command events as "Command started / succeeded / failed" records
// of the diagnostic log, and as the command counts of the metrics. Command events copy every
// command, so the started and failed ones are registered only when someone reads them.
#pragma once

#include <cstddef>

#include <mongoc/mongoc.h>

namespace database {

// Registers the command callbacks: those that the diagnostic log's settings and the metrics
// need, and the succeeded one always, for BatchWatch.
void addCommandCallbacks(mongoc_apm_callbacks_t* callbacks);

// While it lives on a database thread: the number of documents in the batch of the last find
// or getMore reply that this thread received, so that a cursor's step can take exactly the
// documents already received and stop before the driver would ask for more.
class BatchWatch {
 public:
  BatchWatch();
  ~BatchWatch();
  BatchWatch(const BatchWatch&) = delete;
  BatchWatch& operator=(const BatchWatch&) = delete;
  // The length, or -1 when no such reply came since the watch began (or since reset()).
  long length() const { return length_; }
  // The bytes of that reply, which its documents take less than; 0 when none came.
  std::size_t replyBytes() const { return replyBytes_; }
  void reset() {
    length_ = -1;
    replyBytes_ = 0;
  }

 private:
  friend void noteBatch(const bson_t* reply);
  long length_ = -1;
  std::size_t replyBytes_ = 0;
  BatchWatch* previous_;
};

}  // namespace database
