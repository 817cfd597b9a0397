#include "database/operation.h"

#include <chrono>
#include <string>

#include "database/client_pool.h"

namespace database {
namespace {

constexpr auto kOperationTimeout = std::chrono::seconds(5);

// A copy that the worker owns: the caller may return at its deadline while the worker still
// uses the document.
class OwnedDocument {
 public:
  explicit OwnedDocument(const bson_t& document) : copy_(bson_copy(&document)) {}
  ~OwnedDocument() { bson_destroy(copy_); }
  OwnedDocument(const OwnedDocument&) = delete;
  OwnedDocument& operator=(const OwnedDocument&) = delete;
  const bson_t* get() const { return copy_; }

 private:
  bson_t* copy_;
};

std::shared_ptr<const OwnedDocument> ownedCopy(const bson_t& document) {
  return std::make_shared<const OwnedDocument>(document);
}

}  // namespace

struct Operation::State {
  std::string name;
  // The driver cuts a name at its first NUL byte (and stops the process on an empty one); the
  // server refuses such names, so they fail here without reaching the driver.
  bool nameUsable;
  Lease lease;

  explicit State(std::string_view collectionName)
      : name(collectionName),
        nameUsable(!collectionName.empty() && collectionName.find('\0') == std::string_view::npos),
        lease(std::chrono::steady_clock::now() + kOperationTimeout) {}

  bool begin() { return nameUsable && db.name && lease.acquire() && lease.takeCollection(db, name); }
};

struct Cursor::State {
  Operation::State* operation;
  const bson_t* pending;  // the first document, fetched with the find itself
  bool failed = false;
  bool ended = false;
};

Operation::Operation(std::string_view collectionName)
    : state_(std::make_unique<State>(collectionName)) {}

Operation::~Operation() = default;

bool Operation::insertOne(const bson_t& document) {
  if (!state_->begin()) return false;
  return state_->lease.run([document = ownedCopy(document)](LeaseState& held) {
    bson_error_t error;
    return mongoc_collection_insert_one(held.collection, document->get(), nullptr, nullptr, &error);
  });
}

bool Operation::findOne(const bson_t& filter, bson_t* found) {
  if (!state_->begin()) return false;
  struct Result {
    bson_t* document = nullptr;
    ~Result() {
      if (document) bson_destroy(document);
    }
  };
  auto result = std::make_shared<Result>();
  const bool ok = state_->lease.run([filter = ownedCopy(filter), result](LeaseState& held) {
    bson_t opts;
    bson_init(&opts);
    BSON_APPEND_INT64(&opts, "limit", 1);
    BSON_APPEND_BOOL(&opts, "singleBatch", true);
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(held.collection, filter->get(), &opts, nullptr);
    bson_destroy(&opts);
    const bson_t* document = nullptr;
    const bool any = mongoc_cursor_next(cursor, &document);
    if (any) result->document = bson_copy(document);
    // A single batch: the server has closed its cursor already, and nothing is sent.
    destroyCursor(held.client, cursor);
    return any;
  });
  if (!ok) return false;
  bson_reinit(found);
  bson_concat(found, result->document);
  return true;
}

bool Operation::updateOne(const bson_t& filter, const bson_t& update) {
  if (!state_->begin()) return false;
  return state_->lease.run(
      [filter = ownedCopy(filter), update = ownedCopy(update)](LeaseState& held) {
        bson_error_t error;
        return mongoc_collection_update_one(held.collection, filter->get(), update->get(), nullptr,
                                            nullptr, &error);
      });
}

bool Operation::deleteOne(const bson_t& filter) {
  if (!state_->begin()) return false;
  return state_->lease.run([filter = ownedCopy(filter)](LeaseState& held) {
    bson_error_t error;
    return mongoc_collection_delete_one(held.collection, filter->get(), nullptr, nullptr, &error);
  });
}

std::unique_ptr<Cursor> Operation::find(const bson_t& filter) {
  if (!state_->begin()) return nullptr;
  auto first = std::make_shared<const bson_t*>(nullptr);
  const bool ok = state_->lease.run([filter = ownedCopy(filter), first](LeaseState& held) {
    if (held.cursor) destroyCursor(held.client, held.cursor);  // a second find replaces the first
    held.cursor = mongoc_collection_find_with_opts(held.collection, filter->get(), nullptr, nullptr);
    const bson_t* document = nullptr;
    if (mongoc_cursor_next(held.cursor, &document)) {
      *first = document;
      return true;
    }
    bson_error_t error;
    if (!mongoc_cursor_error(held.cursor, &error)) return true;  // an empty result
    destroyCursor(held.client, held.cursor);
    held.cursor = nullptr;
    return false;
  });
  if (!ok) return nullptr;
  auto cursor = std::make_unique<Cursor::State>();
  cursor->operation = state_.get();
  cursor->pending = *first;
  cursor->ended = *first == nullptr;
  return std::unique_ptr<Cursor>(new Cursor(std::move(cursor)));
}

Cursor::Cursor(std::unique_ptr<State> state) : state_(std::move(state)) {}

Cursor::~Cursor() {
  Lease& lease = state_->operation->lease;
  if (lease.abandoned()) return;
  mongoc_cursor_t* cursor = lease.state().cursor;
  if (!cursor) return;
  if (mongoc_cursor_get_id(cursor) == 0) {
    // Nothing to tell the server: no need to leave this thread.
    mongoc_cursor_destroy(cursor);
    lease.state().cursor = nullptr;
    return;
  }
  lease.run([](LeaseState& held) {
    destroyCursor(held.client, held.cursor);
    held.cursor = nullptr;
    return true;
  });
}

// Runs on the caller's thread: documents already received come without any wait, and a further
// batch is fetched under the deadline by the client's streams.
bool Cursor::next(const bson_t** document) {
  State& state = *state_;
  if (state.failed || state.ended) return false;
  if (state.pending) {
    *document = state.pending;
    state.pending = nullptr;
    return true;
  }
  Lease& lease = state.operation->lease;
  if (lease.abandoned()) {
    state.failed = true;
    return false;
  }
  mongoc_cursor_t* cursor = lease.state().cursor;
  bson_error_t error;
  // The driver stops at an empty batch even while the server's cursor lives; ask again. Each
  // getMore runs under the deadline, so the loop ends at the latest when that passes.
  do {
    if (mongoc_cursor_next(cursor, document)) return true;
  } while (!mongoc_cursor_error(cursor, &error) && mongoc_cursor_get_id(cursor) != 0);
  if (mongoc_cursor_error(cursor, &error)) {
    state.failed = true;
  } else {
    state.ended = true;
  }
  return false;
}

bool Cursor::failed() const { return state_->failed; }

}  // namespace database
