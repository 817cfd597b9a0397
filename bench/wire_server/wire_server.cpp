// A small in-memory MongoDB wire server for benchmarks: cheap enough that a benchmark measures
// the service in front of it, not the database. It speaks OP_MSG (and OP_QUERY for the first
// handshake) and knows hello, ping, insert, find by _id or with the empty filter (batches of
// 101, then getMore of its batchSize or of the rest), getMore, killCursors, update by _id with
// $set and delete by _id. Every other command is answered {ok: 1}. Documents live in memory
// until the process ends. It presents itself as a stand-alone server with sessions, as a real
// one would.
//
//   wire_server [PORT]     (default 27017, on 127.0.0.1)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bson/bson.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::int32_t kOpReply = 1;
constexpr std::int32_t kOpQuery = 2004;
constexpr std::int32_t kOpMsg = 2013;
// This flag bit says that four checksum bytes follow the last section; parseMessage cuts them off
// before it walks the sections.
constexpr std::uint32_t kChecksumPresent = 1;
constexpr std::size_t kFirstBatch = 101;
// hello announces this limit and serve enforces it, header included, so the two must stay the same
// value.
constexpr std::int32_t kMaxMessageBytes = 48000000;
// Drivers choose which protocol features to use by the announced version, so raising it can bring
// in commands this server only answers with a bare ok.
constexpr std::int32_t kWireVersion = 17;

using Bytes = std::vector<std::uint8_t>;
using Document = std::shared_ptr<const Bytes>;

// One collection: documents by the raw bytes of their _id value (type byte first), in key
// order, which for ObjectIds made by one process is insertion order.
using Collection = std::map<std::string, Document>;

// A cursor is a snapshot: it shares ownership of the documents found, so later updates and deletes
// don't affect what it still has to send. Here `next` is the index of the first document not yet
// sent.
struct Cursor {
  std::vector<Document> documents;
  std::size_t next = 0;
  std::string ns;
};

// Guards collections, cursors and nextCursorId, while the two atomic counters are used without it.
// It isn't recursive, so helpers called with it held, such as appendBatch and applySet, must not
// lock it again.
std::mutex storeMutex;
// The key is the full namespace, such as "shop.products". Handlers look it up with operator[], so
// even a find creates an empty collection.
std::unordered_map<std::string, Collection> collections;
std::unordered_map<std::int64_t, Cursor> cursors;
// Numbering starts at 1 because an id of 0 tells the client that nothing is left to fetch.
std::int64_t nextCursorId = 1;
std::atomic<std::int32_t> nextRequestId{1};
std::atomic<std::int32_t> nextConnectionId{1};

// memcpy allows for any alignment within a message. The bytes are taken in the machine's order,
// which matches the wire on a little-endian machine.
std::int32_t readInt32(const std::uint8_t* p) {
  std::int32_t value;
  std::memcpy(&value, p, 4);
  return value;
}

void writeInt32(Bytes& out, std::int32_t value) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), p, p + 4);
}

// Stored documents need bytes of their own, since a received one lies in the connection's buffer,
// which the next message overwrites.
Document copyOf(const bson_t* document) {
  const std::uint8_t* data = bson_get_data(document);
  return std::make_shared<const Bytes>(data, data + document->len);
}

// The view borrows the stored bytes and must not outlive them; it needs no bson_destroy.
bool viewOf(const Document& stored, bson_t* view) {
  return bson_init_static(view, stored->data(), stored->size());
}

// The _id value as a map key: its type byte, then the 12 bytes of an ObjectId or, for any
// other type, its extended JSON (fine for a benchmark). Empty without _id.
std::string idKey(const bson_t* document) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, document, "_id")) return {};
  // Keys match only within one type: the int32 1 starts with byte 0x10 and the int64 1 with 0x12,
  // so a lookup by one doesn't find the other.
  std::string key(1, static_cast<char>(bson_iter_type(&iter)));
  if (BSON_ITER_HOLDS_OID(&iter)) {
    // The length is given because the raw bytes of an ObjectId may contain zeros.
    key.append(reinterpret_cast<const char*>(bson_iter_oid(&iter)->bytes), 12);
    return key;
  }
  bson_t single;
  bson_init(&single);
  bson_append_iter(&single, "_id", 3, &iter);
  char* json = bson_as_canonical_extended_json(&single, nullptr);
  key.append(json);
  // The JSON text belongs to the caller and has to be released with bson_free; key holds its own
  // copy by now.
  bson_free(json);
  bson_destroy(&single);
  return key;
}

// A document inside a received message (bson_t's alignment keeps it out of containers).
struct View {
  const std::uint8_t* data;
  std::size_t size;
  bool open(bson_t* document) const { return bson_init_static(document, data, size); }
};

// The command: its body and its document sequences, by identifier.
struct Command {
  bson_t body;
  std::map<std::string, std::vector<View>> sequences;
  std::string name;
  std::string database;

  // A missing or non-string field gives an empty string and never null, so callers can join or
  // assign the result without a check.
  const char* text(const char* key) const {
    bson_iter_t iter;
    if (bson_iter_init_find(&iter, &body, key) && BSON_ITER_HOLDS_UTF8(&iter)) {
      return bson_iter_utf8(&iter, nullptr);
    }
    return "";
  }
  // A command's first field holds the collection under the command's own name: {insert:
  // "products", $db: "shop"} gives "shop.products".
  std::string ns(const char* key) const { return database + "." + text(key); }

  // The documents of a sequence or, failing that, of the body's array of that name.
  std::vector<View> documents(const char* key) const {
    if (auto found = sequences.find(key); found != sequences.end()) return found->second;
    std::vector<View> out;
    bson_iter_t iter, child;
    if (bson_iter_init_find(&iter, &body, key) && BSON_ITER_HOLDS_ARRAY(&iter) &&
        bson_iter_recurse(&iter, &child)) {
      while (bson_iter_next(&child)) {
        // Array elements that aren't documents are passed over.
        if (!BSON_ITER_HOLDS_DOCUMENT(&child)) continue;
        std::uint32_t length;
        const std::uint8_t* data;
        bson_iter_document(&child, &length, &data);
        out.push_back({data, length});
      }
    }
    return out;
  }
};

// `out` borrows the parent's bytes and needs no bson_destroy. A missing field and one of another
// type give the same false, which find takes as no filter and update as a statement to skip.
bool subDocument(const bson_t* parent, const char* key, bson_t* out) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, parent, key) || !BSON_ITER_HOLDS_DOCUMENT(&iter)) return false;
  std::uint32_t length;
  const std::uint8_t* data;
  bson_iter_document(&iter, &length, &data);
  return bson_init_static(out, data, length);
}

// Leaves out "ok", which the caller must append: answer does so for OP_MSG and respond for
// OP_QUERY.
void hello(bson_t* reply) {
  BSON_APPEND_BOOL(reply, "helloOk", true);
  BSON_APPEND_BOOL(reply, "ismaster", true);
  BSON_APPEND_BOOL(reply, "isWritablePrimary", true);
  BSON_APPEND_INT32(reply, "maxBsonObjectSize", 16 * 1024 * 1024);
  BSON_APPEND_INT32(reply, "maxMessageSizeBytes", kMaxMessageBytes);
  BSON_APPEND_INT32(reply, "maxWriteBatchSize", 100000);
  BSON_APPEND_DATE_TIME(reply, "localTime", static_cast<std::int64_t>(time(nullptr)) * 1000);
  // The presence of this field is what tells a driver that sessions are supported.
  BSON_APPEND_INT32(reply, "logicalSessionTimeoutMinutes", 30);
  BSON_APPEND_INT32(reply, "connectionId", nextConnectionId.fetch_add(1));
  BSON_APPEND_INT32(reply, "minWireVersion", 0);
  BSON_APPEND_INT32(reply, "maxWireVersion", kWireVersion);
  BSON_APPEND_BOOL(reply, "readOnly", false);
}

// Sends up to `limit` documents from cursor.next on and advances it. With 250 documents the first
// batch of 101 leaves next at 101 and carries the id; a getMore for the rest sends 149 with id 0.
// For a cursor in the shared map the caller must hold storeMutex.
void appendBatch(bson_t* reply, const char* batchName, Cursor& cursor, std::int64_t id,
                 std::size_t limit) {
  bson_t inner, batch;
  BSON_APPEND_DOCUMENT_BEGIN(reply, "cursor", &inner);
  BSON_APPEND_ARRAY_BEGIN(&inner, batchName, &batch);
  char key[16];
  for (std::size_t i = 0; i < limit && cursor.next < cursor.documents.size(); ++i) {
    const char* keyText;
    // The text may be a ready-made constant rather than `key`, so only keyText may be used.
    bson_uint32_to_string(static_cast<std::uint32_t>(i), &keyText, key, sizeof key);
    bson_t document;
    if (viewOf(cursor.documents[cursor.next], &document)) {
      bson_append_document(&batch, keyText, -1, &document);
    }
    // Advances even when a document couldn't be opened, so one such entry can't hold the cursor
    // up.
    ++cursor.next;
  }
  bson_append_array_end(&inner, &batch);
  // Must come after the loop, as it tells from the advanced position whether anything is left.
  BSON_APPEND_INT64(&inner, "id", cursor.next < cursor.documents.size() ? id : 0);
  BSON_APPEND_UTF8(&inner, "ns", cursor.ns.c_str());
  bson_append_document_end(reply, &inner);
}

void insert(const Command& command, bson_t* reply) {
  std::int32_t n = 0;
  std::lock_guard lock(storeMutex);
  Collection& collection = collections[command.ns("insert")];
  for (const View& view : command.documents("documents")) {
    bson_t document;
    if (!view.open(&document)) continue;
    std::string key = idKey(&document);
    // emplace leaves an existing document as it is, so a repeated _id adds nothing to n: three
    // documents of which two share an _id give 2.
    if (collection.emplace(std::move(key), copyOf(&document)).second) ++n;
  }
  BSON_APPEND_INT32(reply, "n", n);
}

void find(const Command& command, bson_t* reply) {
  bson_t filter;
  const bool hasFilter = subDocument(&command.body, "filter", &filter);
  bson_iter_t iter;
  const bool singleBatch =
      bson_iter_init_find(&iter, &command.body, "singleBatch") && bson_iter_as_bool(&iter);
  Cursor cursor;
  cursor.ns = command.ns("find");
  {
    std::lock_guard lock(storeMutex);
    const Collection& collection = collections[cursor.ns];
    // Only _id narrows the search; a filter without it selects the whole collection.
    if (hasFilter && bson_has_field(&filter, "_id")) {
      if (auto found = collection.find(idKey(&filter)); found != collection.end()) {
        cursor.documents.push_back(found->second);
      }
    } else {
      cursor.documents.reserve(collection.size());
      // Just the pointers are copied under the lock. The documents behind them are never changed
      // in place, so the batch can be written after the lock is released.
      for (const auto& [key, document] : collection) cursor.documents.push_back(document);
    }
  }
  const std::size_t limit = singleBatch ? cursor.documents.size() : kFirstBatch;
  // Everything fits in one reply, so no cursor is kept. That covers singleBatch, an empty result
  // and up to 101 documents; with 102 a cursor is stored.
  if (limit >= cursor.documents.size()) {
    appendBatch(reply, "firstBatch", cursor, 0, limit);
    return;
  }
  std::lock_guard lock(storeMutex);
  const std::int64_t id = nextCursorId++;
  // The cursor goes into the map before the batch is written, so that appendBatch advances the
  // kept one and getMore continues after it.
  Cursor& kept = cursors[id] = std::move(cursor);
  appendBatch(reply, "firstBatch", kept, id, limit);
}

void getMore(const Command& command, bson_t* reply) {
  bson_iter_t iter;
  // A missing id becomes 0, which is never handed out, so it ends in the not-found answer below.
  const std::int64_t id =
      bson_iter_init_find(&iter, &command.body, "getMore") ? bson_iter_as_int64(&iter) : 0;
  std::lock_guard lock(storeMutex);
  auto found = cursors.find(id);
  if (found == cursors.end()) {
    // The top-level "code" is what makes answer send ok 0.
    BSON_APPEND_INT32(reply, "code", 43);
    BSON_APPEND_UTF8(reply, "errmsg", "cursor not found");
    return;
  }
  // A batch size asked for is kept to, as a server does; without one, the rest in one batch.
  std::size_t limit = found->second.documents.size();
  if (bson_iter_init_find(&iter, &command.body, "batchSize") && bson_iter_as_int64(&iter) > 0)
    limit = static_cast<std::size_t>(bson_iter_as_int64(&iter));
  appendBatch(reply, "nextBatch", found->second, id, limit);
  // The same test makes appendBatch send id 0, so the cursor is dropped just when the client is
  // told it is finished. It must follow appendBatch, which still uses the cursor.
  if (found->second.next >= found->second.documents.size()) cursors.erase(found);
}

void killCursors(const Command& command, bson_t* reply) {
  bson_t killed;
  BSON_APPEND_ARRAY_BEGIN(reply, "cursorsKilled", &killed);
  bson_iter_t iter, child;
  std::lock_guard lock(storeMutex);
  if (bson_iter_init_find(&iter, &command.body, "cursors") && bson_iter_recurse(&iter, &child)) {
    while (bson_iter_next(&child)) {
      const std::int64_t id = bson_iter_as_int64(&child);
      // Ids that aren't open any more are left out of the reply.
      if (cursors.erase(id)) BSON_APPEND_INT64(&killed, "0", id);
    }
  }
  bson_append_array_end(reply, &killed);
}

// The stored document with the fields of `set` put in place (new ones appended).
Document applySet(const Document& stored, const bson_t* set) {
  // Field order is kept: {_id: 1, a: 2, b: 3} with {b: 4, c: 5} gives {_id: 1, a: 2, b: 4, c: 5}.
  // Names are compared whole, so a dotted name isn't followed into a subdocument.
  bson_t old, updated;
  viewOf(stored, &old);
  bson_init(&updated);
  bson_iter_t iter, replacement;
  bson_iter_init(&iter, &old);
  while (bson_iter_next(&iter)) {
    const char* key = bson_iter_key(&iter);
    if (bson_iter_init_find(&replacement, set, key)) {
      bson_append_iter(&updated, key, -1, &replacement);
    } else {
      bson_append_iter(&updated, key, -1, &iter);
    }
  }
  bson_iter_init(&iter, set);
  while (bson_iter_next(&iter)) {
    // With a null key bson_append_iter takes the name from the iterator itself.
    if (!bson_has_field(&old, bson_iter_key(&iter))) bson_append_iter(&updated, nullptr, 0, &iter);
  }
  Document result = copyOf(&updated);
  bson_destroy(&updated);
  return result;
}

void update(const Command& command, bson_t* reply) {
  std::int32_t n = 0;
  bool immutableId = false;
  std::lock_guard lock(storeMutex);
  Collection& collection = collections[command.ns("update")];
  for (const View& view : command.documents("updates")) {
    bson_t statement, query, change, set;
    if (!view.open(&statement) || !subDocument(&statement, "q", &query) ||
        !subDocument(&statement, "u", &change))
      continue;
    auto found = collection.find(idKey(&query));
    // An unknown _id or a change without $set is skipped and not counted; nothing is inserted in
    // its place.
    if (found == collection.end() || !subDocument(&change, "$set", &set)) continue;
    // The map key is made from the _id, so a changed _id would leave the document under the wrong
    // key. Setting the same value again is allowed.
    if (bson_has_field(&set, "_id") && idKey(&set) != found->first) {
      immutableId = true;
      continue;
    }
    // Swaps the pointer instead of editing the bytes, so cursors that hold the old version go on
    // sending it.
    found->second = applySet(found->second, &set);
    ++n;
  }
  BSON_APPEND_INT32(reply, "n", n);
  BSON_APPEND_INT32(reply, "nModified", n);
  // The error code sits inside writeErrors and not at the top level, so answer still sends ok 1.
  if (immutableId) {
    bson_t errors, error;
    BSON_APPEND_ARRAY_BEGIN(reply, "writeErrors", &errors);
    BSON_APPEND_DOCUMENT_BEGIN(&errors, "0", &error);
    BSON_APPEND_INT32(&error, "index", 0);
    BSON_APPEND_INT32(&error, "code", 66);
    BSON_APPEND_UTF8(&error, "errmsg", "the _id of a stored document cannot change");
    bson_append_document_end(&errors, &error);
    bson_append_array_end(reply, &errors);
  }
}

void remove(const Command& command, bson_t* reply) {
  std::int32_t n = 0;
  std::lock_guard lock(storeMutex);
  Collection& collection = collections[command.ns("delete")];
  for (const View& view : command.documents("deletes")) {
    bson_t statement, query;
    if (view.open(&statement) && subDocument(&statement, "q", &query))
      n += static_cast<std::int32_t>(collection.erase(idKey(&query)));
  }
  BSON_APPEND_INT32(reply, "n", n);
}

// Names are matched exactly, case included. A command without a handler, such as ping, gets just
// the "ok" field.
void answer(const Command& command, bson_t* reply) {
  const std::string& name = command.name;
  if (name == "hello" || name == "isMaster" || name == "ismaster") hello(reply);
  else if (name == "insert") insert(command, reply);
  else if (name == "find") find(command, reply);
  else if (name == "getMore") getMore(command, reply);
  else if (name == "killCursors") killCursors(command, reply);
  else if (name == "update") update(command, reply);
  else if (name == "delete") remove(command, reply);
  // Handlers report failure by adding a top-level "code", so a new handler must not use that name
  // for anything else.
  const bool failed = bson_has_field(reply, "code");
  BSON_APPEND_DOUBLE(reply, "ok", failed ? 0.0 : 1.0);
}

// Parses an OP_MSG payload (after the header) into `command`; false when malformed.
bool parseMessage(const std::uint8_t* p, std::size_t size, Command& command) {
  // Four flag bytes and one section kind byte are the least a message can hold; this also keeps
  // the subtraction of the checksum below from wrapping.
  if (size < 5) return false;
  std::uint32_t flags;
  std::memcpy(&flags, p, 4);
  std::size_t end = size - ((flags & kChecksumPresent) ? 4 : 0);
  std::size_t pos = 4;
  bool haveBody = false;
  while (pos < end) {
    const std::uint8_t kind = p[pos++];
    if (pos + 4 > end) return false;
    const std::int32_t length = readInt32(p + pos);
    // The length includes its own four bytes but not the kind byte. Five is the size of an empty
    // BSON document: four length bytes and the closing zero.
    if (length < 5 || pos + static_cast<std::size_t>(length) > end) return false;
    if (kind == 0) {
      if (!bson_init_static(&command.body, p + pos, static_cast<std::size_t>(length))) return false;
      haveBody = true;
    } else {
      // After its length a sequence holds a zero-terminated name and then documents back to back
      // up to the section's end.
      const std::uint8_t* section = p + pos + 4;
      const std::uint8_t* sectionEnd = p + pos + length;
      const auto* nameEnd =
          static_cast<const std::uint8_t*>(std::memchr(section, 0, sectionEnd - section));
      if (!nameEnd) return false;
      std::vector<View>& documents =
          command.sequences[std::string(reinterpret_cast<const char*>(section), nameEnd - section)];
      for (const std::uint8_t* doc = nameEnd + 1; doc + 4 <= sectionEnd;) {
        const std::int32_t docLength = readInt32(doc);
        // The lower bound also guarantees progress: a length of 0 would keep the loop on the same
        // document for ever.
        if (docLength < 5 || doc + docLength > sectionEnd) return false;
        documents.push_back({doc, static_cast<std::size_t>(docLength)});
        doc += docLength;
      }
    }
    pos += static_cast<std::size_t>(length);
  }
  if (!haveBody) return false;
  bson_iter_t iter;
  if (!bson_iter_init(&iter, &command.body) || !bson_iter_next(&iter)) return false;
  // In OP_MSG the first key of the body names the command, so the order of fields matters here.
  command.name = bson_iter_key(&iter);
  command.database = command.text("$db");
  return true;
}

// The header is four int32 values, and the length counts the header too: a payload of 100 bytes is
// announced as 116. responseTo repeats the request's id, by which the client matches the reply.
Bytes frame(std::int32_t responseTo, std::int32_t opCode, const Bytes& payload) {
  Bytes out;
  out.reserve(16 + payload.size());
  writeInt32(out, static_cast<std::int32_t>(16 + payload.size()));
  writeInt32(out, nextRequestId.fetch_add(1));
  writeInt32(out, responseTo);
  writeInt32(out, opCode);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// An empty result stands for a malformed message and makes serve close the connection; a real
// reply has at least its 16 header bytes.
Bytes respond(std::int32_t requestId, std::int32_t opCode, const std::uint8_t* p,
              std::size_t size) {
  bson_t reply;
  bson_init(&reply);
  Bytes payload;
  if (opCode == kOpMsg) {
    Command command;
    if (!parseMessage(p, size, command)) {
      bson_destroy(&reply);
      return {};
    }
    answer(command, &reply);
    // The reply's flags, then kind 0 for its single body section.
    writeInt32(payload, 0);
    payload.push_back(0);
  } else {  // OP_QUERY: the first handshake, always a hello
    hello(&reply);
    BSON_APPEND_DOUBLE(&reply, "ok", 1.0);
    writeInt32(payload, 0);               // response flags
    payload.insert(payload.end(), 8, 0);  // cursor id
    writeInt32(payload, 0);               // starting from
    writeInt32(payload, 1);               // number returned
    opCode = kOpReply;
  }
  // Taken only after the last append, since appending may move the reply's buffer.
  const std::uint8_t* data = bson_get_data(&reply);
  payload.insert(payload.end(), data, data + reply.len);
  bson_destroy(&reply);
  return frame(requestId, opCode, payload);
}

// read may deliver less than asked for, so it is repeated until the buffer is full. False means an
// error or the end of the connection, even partway; a size of 0 succeeds at once.
bool readFully(int fd, std::uint8_t* buffer, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, buffer, size);
    if (got <= 0) return false;
    buffer += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool writeFully(int fd, const Bytes& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + sent, bytes.size() - sent);
    if (wrote <= 0) return false;
    sent += static_cast<std::size_t>(wrote);
  }
  return true;
}

// Each connection has its own thread, which owns fd and answers one request before it reads the
// next. The message buffer is reused between requests, so nothing may keep pointers into it after
// respond returns.
void serve(int fd) {
  Bytes message;
  for (;;) {
    std::uint8_t header[16];
    if (!readFully(fd, header, sizeof header)) break;
    const std::int32_t length = readInt32(header);
    // Must be checked before the resize: a length below 16 would wrap to a huge size. A length of
    // 116 leaves a payload of 100 bytes.
    if (length < 16 || length > kMaxMessageBytes) break;
    message.resize(static_cast<std::size_t>(length) - 16);
    if (!readFully(fd, message.data(), message.size())) break;
    const std::int32_t opCode = readInt32(header + 12);
    if (opCode != kOpMsg && opCode != kOpQuery) break;
    const Bytes out = respond(readInt32(header + 4), opCode, message.data(), message.size());
    if (out.empty() || !writeFully(fd, out)) break;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 27017;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // SO_REUSEADDR lets a new run bind the port while connections of the last one are still in
  // TIME_WAIT. The same value turns on TCP_NODELAY for each client, so small replies aren't held
  // back.
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1024) != 0) {
    std::perror("wire_server: listen");
    return 1;
  }
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The thread is detached because nothing waits for it: the accept loop has no exit, so the
    // server runs until the process is ended from outside.
    std::thread(serve, fd).detach();
  }
}
