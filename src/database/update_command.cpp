// Building an update command in place: each level opened in the constructor, closed in finish().
#include "database/update_command.h"

#include <cassert>
#include <climits>

namespace database {

UpdateCommand::UpdateCommand(std::string_view collectionName, const bson_t& filter)
    : collectionName_(collectionName), command_(bson_new()) {
  const bool nameFits = collectionName.size() < static_cast<std::size_t>(INT_MAX);
  appended_ = nameFits &&
              bson_append_utf8(command_, "update", 6, collectionName.data(),
                               static_cast<int>(collectionName.size())) &&
              bson_append_bool(command_, "ordered", 7, true);
  // The levels are opened whatever happened above, so that finish() always has them to close.
  bson_append_array_begin(command_, "updates", 7, &updates_);
  bson_append_document_begin(&updates_, "0", 1, &statement_);
  appended_ = bson_append_document(&statement_, "q", 1, &filter) && appended_;
  bson_append_document_begin(&statement_, "u", 1, &update_);
}

UpdateCommand::~UpdateCommand() {
  if (open_) (void)finish();
  bson_destroy(command_);
}

bson_t* UpdateCommand::update() {
  assert(open_);  // appending after finish() would write into a closed document
  return &update_;
}

bool UpdateCommand::finish() {
  if (!open_) return finished_;
  open_ = false;
  const bool closed = bson_append_document_end(&statement_, &update_) &&
                      bson_append_document_end(&updates_, &statement_) &&
                      bson_append_array_end(command_, &updates_);
  finished_ = appended_ && closed;
  return finished_;
}

bool UpdateCommand::statementView(const char* path, bson_t* view) const {
  if (!finished_) return false;
  bson_iter_t top;
  bson_iter_t element;
  if (!bson_iter_init(&top, command_) || !bson_iter_find_descendant(&top, path, &element) ||
      !BSON_ITER_HOLDS_DOCUMENT(&element)) {
    return false;
  }
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(&element, &length, &data);
  return bson_init_static(view, data, length);
}

bool UpdateCommand::filterView(bson_t* view) const { return statementView("updates.0.q", view); }
bool UpdateCommand::updateView(bson_t* view) const { return statementView("updates.0.u", view); }

}  // namespace database
