// The driver calls of the reads, made on the client's worker in a step of the lease (lease.h),
// to the server that the lease named: a find of one document, and a cursor's batches, copied
// out of the driver for the caller.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "database/lease.h"

namespace database {

// The outcome of one attempt at a read: kRetryable for a network error or a server error that
// the MongoDB retryable-reads rules send once more.
enum class Read { kDone, kFailed, kRetryable };

// Documents received for the caller, owned by this layer: the driver's own pointers last only
// until its next call, which runs on the worker. They are kept one after the other in one
// buffer, as they came: a list of many small products costs its bytes, not an allocation each.
struct Batch {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> starts;  // where each document begins in `bytes`
  bool ended = false;               // no document after these: the cursor is closed
  bool failed = false;              // a failed batch: the cursor is closed

  void add(const bson_t& document) {
    const std::uint8_t* data = bson_get_data(&document);
    starts.push_back(bytes.size());
    bytes.insert(bytes.end(), data, data + document.len);
  }
  std::size_t size() const { return starts.size(); }
  // A view of document `i`, valid while the batch lives unchanged.
  void view(std::size_t i, bson_t* document) const {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : bytes.size();
    (void)bson_init_static(document, bytes.data() + starts[i], end - starts[i]);
  }
};

// find {filter, limit: int64 1, singleBatch: true}: copies the first match into `found`;
// `matched` tells whether there was one.
Read findFirst(LeaseState& held, const bson_t* filter, bson_t* found, bool* matched);

// find {filter} with no limit, sort or batch size: opens the lease's cursor (replacing one
// still open) and takes its first batch.
Read openCursor(LeaseState& held, const bson_t* filter, Batch* batch);

// The next batch of the lease's cursor, with getMore while the cursor id is not 0; closes the
// cursor after its end or a failure.
void fetchBatch(LeaseState& held, Batch* batch);

}  // namespace database
