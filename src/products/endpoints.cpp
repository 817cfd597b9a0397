// The handlers read like their contract: checks in order, one database step, one answer.
// Each database step makes its own database::Operation, which starts the deadline, and gives
// it back (slot, pooled client, cursor) before the answer is written: a client that reads its
// answer slowly, or never, holds nothing of the database. A handler waits for its body and for
// its database slot suspended, holding no thread.
#include "products/endpoints.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/work_pool.h"
#include "database/operation.h"
#include "products/json_reader.h"
#include "products/json_writer.h"
#include "products/product.h"
#include "products/request_rules.h"
#include "products/stored_form.h"
#include "service/responses.h"

namespace products {

namespace {

// MongoDB stores no document over 16 MiB, so no larger body can become a product; the server
// layer stops reading at this size and closes the connection after the answer.
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

// Bodies and answers whose text is larger than this are parsed, stored and written on the work
// pool (core/work_pool.h): each of them would hold its connection loop, and every other
// connection of that loop, for longer than a cheap answer takes.
constexpr std::size_t kHeavyBytes = 64 * 1024;

constexpr int kStatusOK = 200;
constexpr int kStatusCreated = 201;
constexpr int kStatusNoContent = 204;
constexpr int kStatusBadRequest = 400;
constexpr int kStatusNotFound = 404;
constexpr int kStatusInternalError = 500;

// Reads the body into the zero record `product`; false when it cannot be read whole or is not
// one product in its JSON form.
core::Task<bool> readProductBody(service::Request* request, Product* product) {
  std::string body;
  const service::BodyRead read = co_await request->readBody(&body, kMaxBodyBytes);
  if (read != service::BodyRead::Complete) co_return false;
  // A heavy body, and what was read of a body that failed, are also freed on the pool: giving
  // back their pages takes long enough to be felt by the loop's other connections.
  const bool parsed = co_await core::offLoop(body.size() > kHeavyBytes, [&body, product] {
    const bool read = readProductJSON(body, *product);
    std::string().swap(body);
    if (!read) {
      const Product dropped = std::move(*product);
      *product = Product{};
    }
    return read;
  });
  co_return parsed;
}

// The bytes of a product's texts, by which its steps are judged heavy.
std::size_t textBytesOf(const Product& product) {
  return product.name.size() + product.brand.size() + product.description.size();
}

// Answers with the JSON form of `payload`, encoded on the work pool when it is large; false,
// with nothing written, when it has none.
template <class Payload>
core::Task<bool> answerJSON(service::ResponseWriter* w, int status, Payload payload) {
  const bool heavy = textBytesOf(payload) > kHeavyBytes;
  std::optional<std::string> text =
      co_await core::offLoop(heavy, [&payload] { return service::jsonTextOf(std::move(payload)); });
  if (!text) co_return false;
  service::respondWithJSONText(*w, status, std::move(*text));
  co_return true;
}

// Reads `id` and answers its failure; nullopt when an answer has been written.
std::optional<ObjectId> requireId(service::ResponseWriter& w, const service::Request& request) {
  ObjectId id;
  switch (idParameter(request.rawQuery, id)) {
    case IdParameter::Valid:
      return id;
    case IdParameter::Missing:
      service::respondWithError(w, "Product ID is required", kStatusBadRequest);
      return std::nullopt;
    case IdParameter::Invalid:
      break;
  }
  service::respondWithError(w, "Invalid product ID", kStatusBadRequest);
  return std::nullopt;
}

// Reads `collection` and answers its absence; nullopt when an answer has been written.
std::optional<std::string> requireCollection(service::ResponseWriter& w,
                                             const service::Request& request) {
  std::optional<std::string> name = collectionParameter(request.rawQuery);
  if (!name) service::respondWithError(w, "Collection name is required", kStatusBadRequest);
  return name;
}

// The stored document, and the update command, of a product that is handed over and freed
// once the document exists. (Assigning an empty product instead would keep the texts' buffers.)
// The command's `$set` fields are written straight into it: the product's fields exist once
// more, not twice. nullptr when the fields do not fit into one document.
database::SharedDocument storedFormOf(Product product) { return productToBSON(product); }
database::SharedUpdateCommand updateCommandOf(const std::string& collection, const ObjectId& id,
                                              Product product) {
  const BsonDocument filter = idFilter(id);
  auto command = std::make_shared<database::UpdateCommand>(collection, *filter);
  const bool written = setUpdate(product, command->update());
  const bool finished = command->finish();
  if (!written || !finished) return nullptr;
  return command;
}

// The product that a finished update command sets. (Out of the coroutine: a bson_t in its frame
// would lose its alignment.)
Product productOfUpdate(const database::UpdateCommand& command) {
  Product product;
  bson_t update;
  if (command.updateView(&update)) (void)productFromSetUpdate(update, product);
  return product;
}

// The single-document steps, each under an Operation of its own that is given back before
// the handler answers.
core::Task<bool> insertProduct(std::string collection, database::SharedDocument stored) {
  database::Operation operation(collection);
  const bool done = co_await operation.insertOne(stored);
  co_return done;
}

core::Task<bool> findProduct(std::string collection, ObjectId id, bson_t* found) {
  database::Operation operation(collection);
  const BsonDocument filter = idFilter(id);
  const bool done = co_await operation.findOne(filter.get(), found);
  co_return done;
}

core::Task<bool> updateProduct(std::string collection, database::SharedUpdateCommand command) {
  database::Operation operation(collection);
  const bool done = co_await operation.updateOne(command);
  co_return done;
}

core::Task<bool> deleteProduct(std::string collection, ObjectId id) {
  database::Operation operation(collection);
  const BsonDocument filter = idFilter(id);
  const bool done = co_await operation.deleteOne(filter.get());
  co_return done;
}

enum class ListRead { Complete, FindFailed, DecodeFailed, CursorFailed };

// Reads every product of the collection through one cursor and writes the list's text as the
// products arrive, so that the products are never held all at once beside their text. A
// product without a JSON form leaves `text` without one, but the cursor is read on: a later
// product that cannot be decoded, or a cursor error, is what the answer says then. The loop
// serves its other connections between each kHeavyBytes of text, so that a long list never
// holds it. The cursor is closed, under the operation's deadline, before this returns.
core::Task<ListRead> readAllProducts(std::string collection, ListWriter* text) {
  database::Operation operation(collection);
  const BsonDocument filter = emptyFilter();
  const std::unique_ptr<database::Cursor> cursor = co_await operation.find(filter.get());
  if (!cursor) co_return ListRead::FindFailed;
  const bson_t* document = nullptr;
  std::size_t sinceYield = 0;
  while (co_await cursor->next(&document)) {
    Product product;
    if (!productFromBSON(*document, product)) {
      co_await cursor->close();
      co_return ListRead::DecodeFailed;
    }
    const std::size_t before = text->size();
    const bool heavy = textBytesOf(product) > kHeavyBytes;
    (void)co_await core::offLoop(heavy, [text, &product] { return text->add(product); });
    sinceYield += text->size() - before;
    if (sinceYield > kHeavyBytes) {
      sinceYield = 0;
      co_await core::yieldToLoop();
    }
  }
  co_return cursor->failed() ? ListRead::CursorFailed : ListRead::Complete;
}

}  // namespace

core::Task<> createProductHandler(service::ResponseWriter* writer, service::Request* received) {
  service::ResponseWriter& w = *writer;
  service::Request& request = *received;
  Product product;
  const bool bodyRead = co_await readProductBody(&request, &product);
  if (!bodyRead) {
    service::respondWithError(w, "Invalid input", kStatusBadRequest);
    co_return;
  }
  const std::optional<std::string> collection = requireCollection(w, request);
  if (!collection) co_return;

  product.id = generateObjectId();
  // A large product is held at most twice at any step: the product gives way to its stored
  // document, which the driver copies into its message, and the answer is read back from the
  // stored document (field for field what the product held) once it is stored.
  const bool heavy = textBytesOf(product) > kHeavyBytes;
  database::SharedDocument stored =
      co_await core::offLoop(heavy, [&product] { return storedFormOf(std::move(product)); });
  const bool inserted = co_await insertProduct(*collection, stored);
  if (!inserted) {
    service::respondWithError(w, "Failed to create product", kStatusInternalError);
    co_return;
  }
  Product created;
  (void)productFromBSON(*stored, created);
  stored.reset();
  // A price read from JSON is always finite, so the product can always be written back.
  (void)co_await answerJSON(writer, kStatusCreated, std::move(created));
}

core::Task<> getAllProductsHandler(service::ResponseWriter* writer, service::Request* received) {
  service::ResponseWriter& w = *writer;
  service::Request& request = *received;
  const std::optional<std::string> collection = requireCollection(w, request);
  if (!collection) co_return;

  ListWriter text;
  const ListRead read = co_await readAllProducts(*collection, &text);
  switch (read) {
    case ListRead::FindFailed:
      service::respondWithError(w, "Failed to fetch products", kStatusInternalError);
      co_return;
    case ListRead::DecodeFailed:
      service::respondWithError(w, "Failed to decode product", kStatusInternalError);
      co_return;
    case ListRead::CursorFailed:
      service::respondWithError(w, "Cursor error", kStatusInternalError);
      co_return;
    case ListRead::Complete:
      break;
  }
  // A stored price that is not a finite number has no JSON form: that product cannot be
  // decoded into an answer either.
  std::optional<TextBlocks> answer = std::move(text).finish();
  if (!answer) {
    service::respondWithError(w, "Failed to decode product", kStatusInternalError);
    co_return;
  }
  // The JSON answer's form, with its line feed, handed over block by block: the connection
  // sends the text itself and frees each block once sent.
  w.header().set("Content-Type", "application/json");
  w.writeHeader(kStatusOK);
  answer->back().push_back('\n');
  w.writeBlocks(std::move(*answer));
}

core::Task<> getProductHandler(service::ResponseWriter* writer, service::Request* received) {
  service::ResponseWriter& w = *writer;
  service::Request& request = *received;
  const std::optional<ObjectId> id = requireId(w, request);
  if (!id) co_return;
  const std::optional<std::string> collection = requireCollection(w, request);
  if (!collection) co_return;

  // A missing product, a failed find and an unreadable document all read as not found.
  BsonDocument found(bson_new());
  Product product;
  const bool foundOne = co_await findProduct(*collection, *id, found.get());
  if (!foundOne || !productFromBSON(*found, product)) {
    service::respondWithError(w, "Product not found", kStatusNotFound);
    co_return;
  }
  found.reset();  // a large product is not held three times while its answer is made
  // A stored price that is not a finite number has no JSON form: unreadable, so not found.
  const bool answered = co_await answerJSON(writer, kStatusOK, std::move(product));
  if (!answered) {
    service::respondWithError(w, "Product not found", kStatusNotFound);
  }
}

core::Task<> updateProductHandler(service::ResponseWriter* writer, service::Request* received) {
  service::ResponseWriter& w = *writer;
  service::Request& request = *received;
  const std::optional<ObjectId> id = requireId(w, request);
  if (!id) co_return;
  Product product;
  const bool bodyRead = co_await readProductBody(&request, &product);
  if (!bodyRead) {
    service::respondWithError(w, "Invalid input", kStatusBadRequest);
    co_return;
  }
  const std::optional<std::string> collection = requireCollection(w, request);
  if (!collection) co_return;

  // A large product is held at most twice at any step, as in a create: the product gives way
  // to the update command holding its `$set` fields, which the driver copies into its message,
  // and the answer is read back from the command's `u` document (field for field the body's
  // product, its identifier the body's own, not a read-back of the stored product) once the
  // update is done.
  const bool heavy = textBytesOf(product) > kHeavyBytes;
  database::SharedUpdateCommand command =
      co_await core::offLoop(heavy, [&collection, &id, &product] {
        return updateCommandOf(*collection, *id, std::move(product));
      });
  const bool updated = co_await updateProduct(*collection, command);
  if (!updated) {
    service::respondWithError(w, "Failed to update product", kStatusInternalError);
    co_return;
  }
  Product updatedProduct = productOfUpdate(*command);
  command.reset();
  // Its price came from JSON, so it is finite and the product can always be written back.
  (void)co_await answerJSON(writer, kStatusOK, std::move(updatedProduct));
}

core::Task<> deleteProductHandler(service::ResponseWriter* writer, service::Request* received) {
  service::ResponseWriter& w = *writer;
  service::Request& request = *received;
  const std::optional<ObjectId> id = requireId(w, request);
  if (!id) co_return;
  const std::optional<std::string> collection = requireCollection(w, request);
  if (!collection) co_return;

  const bool deleted = co_await deleteProduct(*collection, *id);
  if (!deleted) {
    service::respondWithError(w, "Failed to delete product", kStatusInternalError);
    co_return;
  }
  w.writeHeader(kStatusNoContent);
}

}  // namespace products
