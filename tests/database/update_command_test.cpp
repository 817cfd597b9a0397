// The update command built in place: the exact fields and order that the single-document update
// sends, the `u` document read back without a copy, and nothing readable before it is finished.
#include "database/update_command.h"

#include <gtest/gtest.h>

#include <string>

namespace database {
namespace {

struct Json {
  bson_t value;
  explicit Json(const char* json) {
    bson_error_t error;
    EXPECT_TRUE(bson_init_from_json(&value, json, -1, &error)) << json << ": " << error.message;
  }
  ~Json() { bson_destroy(&value); }
};

std::string bytesOf(const bson_t& document) {
  return std::string(reinterpret_cast<const char*>(bson_get_data(&document)), document.len);
}

TEST(UpdateCommand, HoldsTheFieldsOfTheSingleDocumentUpdateAndReadsItsUpdateBack) {
  const struct {
    const char* label;
    const char* filter;
    const char* update;  // appended into `u` as it is
    const char* expected;
  } cases[] = {
      {"a $set", R"({"_id": {"$oid": "507f1f77bcf86cd799439011"}})",
       R"({"$set": {"name": "n", "stock": 7}})",
       R"({"update": "items", "ordered": true, "updates": [{"q": {"_id": {"$oid": "507f1f77bcf86cd799439011"}},
           "u": {"$set": {"name": "n", "stock": 7}}}]})"},
      {"empty filter and update", "{}", "{}",
       R"({"update": "items", "ordered": true, "updates": [{"q": {}, "u": {}}]})"},
  };
  for (const auto& c : cases) {
    const Json filter(c.filter);
    const Json update(c.update);
    const Json expected(c.expected);
    UpdateCommand command("items", filter.value);
    ASSERT_TRUE(bson_concat(command.update(), &update.value)) << c.label;
    EXPECT_FALSE(command.finished()) << c.label;
    ASSERT_TRUE(command.finish()) << c.label;
    EXPECT_TRUE(command.finished()) << c.label;
    EXPECT_EQ(bytesOf(command.command()), bytesOf(expected.value)) << c.label;
    EXPECT_EQ(command.collectionName(), "items") << c.label;

    bson_t statementFilter;
    ASSERT_TRUE(command.filterView(&statementFilter)) << c.label;
    EXPECT_EQ(bytesOf(statementFilter), bytesOf(filter.value)) << c.label;
    bson_t view;
    ASSERT_TRUE(command.updateView(&view)) << c.label;
    EXPECT_EQ(bytesOf(view), bytesOf(update.value)) << c.label;
    // A view into the command's own bytes, not a copy.
    const std::uint8_t* begin = bson_get_data(&command.command());
    EXPECT_GE(bson_get_data(&view), begin) << c.label;
    EXPECT_LE(bson_get_data(&view) + view.len, begin + command.command().len) << c.label;
  }
}

TEST(UpdateCommand, NothingToReadBeforeItIsFinished) {
  const Json filter("{}");
  UpdateCommand command("items", filter.value);
  bson_t view;
  EXPECT_FALSE(command.filterView(&view));
  EXPECT_FALSE(command.updateView(&view));
  EXPECT_FALSE(command.finished());
}

}  // namespace
}  // namespace database
