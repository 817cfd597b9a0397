// An update command under construction: {update: <collection>, ordered: true, updates:
// [{q: <filter>, u: {...}}]}, the fields and order that the single-document update sends, with
// neither multi nor upsert spelled out. The caller writes the update document straight into
// the command (update()), so that a large update exists once, not once as a document of its
// own and again inside the command; finish() closes it, and the finished command can be read
// back (filterView, updateView) and handed to Operation::updateOne.
#pragma once

#include <bson/bson.h>

#include <memory>
#include <string>
#include <string_view>

namespace database {

class UpdateCommand {
 public:
  // Begins the command up to the open `u` document.
  UpdateCommand(std::string_view collectionName, const bson_t& filter);
  ~UpdateCommand();
  UpdateCommand(const UpdateCommand&) = delete;
  UpdateCommand& operator=(const UpdateCommand&) = delete;

  // The open `u` document to append into; only before finish().
  bson_t* update();
  // Closes `u`, the statement and the array. False when an append failed (the command would
  // pass the 2 GiB that one BSON document can hold); such a command is never sent.
  bool finish();

  // After a successful finish(): the whole command, and views of its `q` and `u` documents
  // (nothing copied; valid while the command lives).
  bool finished() const { return finished_; }
  const bson_t& command() const { return *command_; }
  bool filterView(bson_t* view) const;
  bool updateView(bson_t* view) const;
  const std::string& collectionName() const { return collectionName_; }

 private:
  bool statementView(const char* path, bson_t* view) const;

  std::string collectionName_;
  bson_t* command_;
  bson_t updates_;
  bson_t statement_;
  bson_t update_;
  bool open_ = true;
  bool finished_ = false;
  bool appended_ = true;
};

// Shared with the client's worker, which may still send it after the caller has left at its
// deadline.
using SharedUpdateCommand = std::shared_ptr<const UpdateCommand>;

}  // namespace database
