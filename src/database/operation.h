// One request's database work: a pooled client checked out for the named collection of the
// catalogue database, under the request's own 5-second operation deadline. The operations are
// coroutines awaited under a current Resumer (core/suspension.h; callers outside the loops use
// core::syncWait): each database call is one step on the client's worker (lease.h), and the
// request waits for it suspended, holding no thread. The first step of an Operation waits for
// its request permit and a pooled client and holds both for the Operation's life. The deadline
// starts when the Operation is made and bounds every step of it (waiting for a permit and a
// server, each round trip, each further batch, closing a cursor); destroying the Operation
// gives the client back. Every failure is a plain `false` or nullptr: callers answer with
// their own fixed message and never see the driver's error.
#pragma once

#include <bson/bson.h>

#include <memory>
#include <string_view>

#include "core/task.h"
#include "database/update_command.h"

namespace database {

class Cursor;

// A document handed over whole rather than copied: the client's worker may go on using it
// after the caller has left at its deadline, so both share it. Named by its struct tag: the
// bson_t typedef carries an alignment attribute that a template argument would drop.
using SharedDocument = std::shared_ptr<const struct _bson_t>;

class Operation {
 public:
  // Starts the deadline. Taking the collection contacts no server and cannot fail; a name the
  // driver cannot carry (one holding a NUL byte) makes every operation below fail.
  explicit Operation(std::string_view collectionName);
  ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // The coroutines below take documents by value (shared) or as pointers to the caller's, which
  // outlive them: the caller awaits each to its end.

  // insert {ordered: true, documents: [document]}; false for a null document.
  core::Task<bool> insertOne(SharedDocument document);
  // find {filter, limit: int64 1, singleBatch: true}; copies the first document into `found`
  // (which must be initialised). False when nothing matched or the find failed.
  core::Task<bool> findOne(const bson_t* filter, bson_t* found);
  // update {ordered: true, updates: [{q, u}]} from the finished command (update_command.h):
  // to a stand-alone server as it is, elsewhere through the driver's retryable update. False
  // for a null or unfinished command or one for another collection, and when the update fails
  // or its reply holds write errors or a write concern error.
  core::Task<bool> updateOne(SharedUpdateCommand command);
  // delete {ordered: true, deletes: [{q: filter, limit: int32 1}]}
  core::Task<bool> deleteOne(const bson_t* filter);
  // find {filter} with no limit, sort or batch size (its getMores ask for about 2 MiB of
  // documents each); nullptr when the find itself failed.
  // The cursor must be destroyed before its Operation.
  core::Task<std::unique_ptr<Cursor>> find(const bson_t* filter);

 private:
  struct State;

  std::unique_ptr<State> state_;
  friend class Cursor;
};

class Cursor {
 public:
  // A cursor still open is closed by the worker after its Operation ends, with no one waiting.
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // The next document (valid until the next call), fetching a further batch with getMore, a
  // step, while the cursor id is not 0. Documents already received are handed out without a
  // step, even after the deadline. False at the end or on error; failed() tells which. A
  // cursor read to its end or failed is closed already.
  core::Task<bool> next(const bson_t** document);
  bool failed() const;

  // A step: closes the cursor (killCursors while the server's cursor id is not 0) under the
  // deadline, for a reader that stops before the end.
  core::Task<> close();

 private:
  struct State;
  explicit Cursor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  friend class Operation;
};

}  // namespace database
