// The stored form byte for byte, the other documents, and the reading of stored documents by
// the conversion table, key matching and the failure rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <utility>

#include "products/stored_form.h"
#include "record_expectations.h"

namespace products {
namespace {

// Copies the raw document, length prefix and final NUL included. The constructor that takes a
// length keeps every zero byte, where one that takes only a pointer would stop at the first.
std::string bytesOf(const bson_t* document) {
  return std::string(reinterpret_cast<const char*>(bson_get_data(document)), document->len);
}

// Turns spaced hex digits into bytes, so expected documents can be written in groups. Spaces may
// stand only between pairs: "02 6e" gives the bytes 0x02 and 0x6e. The bound `i + 1` keeps a full
// pair in reach, so a single character left at the end is ignored.
std::string fromHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    // std::stoi throws when a pair does not begin with a hex digit, so most typing slips in an
    // expectation end the test instead of comparing wrong bytes.
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

// The same twelve bytes are spelled out as hex in the expected documents below and in kHexUpper.
// Change them all together.
const ObjectId kId{{0x50, 0x7f, 0x1f, 0x77, 0xbc, 0xf8, 0x6c, 0xd7, 0x99, 0x43, 0x90, 0x11}};

// The five always-present elements of the zero record, byte for byte as BSON lays them out.
constexpr std::string_view kZeroFields =
    "02 6e616d6500 01000000 00"                // "name": ""
    "02 6272616e6400 01000000 00"              // "brand": ""
    "01 707269636500 0000000000000000"         // "price": 0.0
    "02 6465736372697074696f6e00 01000000 00"  // "description": ""
    "10 73746f636b00 00000000";                // "stock": int32 0

// The identifier stays zero, so the expected bytes for this record hold no "_id" element. The
// price 5 appears there as 0000000000001440, the little-endian form of 0x4014000000000000, and the
// stock -1 as ffffffff.
Product filledProduct() {
  Product product;
  product.name = std::string("a\0b", 3);  // texts are bytes: an inner NUL and invalid UTF-8 stay
  product.brand = "\xff";
  product.price = 5;
  product.description = "d";
  product.stock = -1;
  return product;
}

// Everything but the identifier keeps its default, so the expected document is the zero record
// with one 17-byte element in front: type, "_id" with its NUL, and twelve bytes.
Product productWithId() {
  Product product;
  product.id = kId;
  return product;
}

// Compares whole documents, so a change in element order, type or length shows up. The leading
// length counts itself and the final NUL: the five zero elements take 11 + 12 + 15 + 18 + 11 = 67
// bytes, and 4 + 67 + 1 = 72, or 0x48. The filled record adds three bytes of name and one each of
// brand and description, giving 77, or 0x4d. A string's own length counts its closing NUL, so the
// three-byte name is stored with length 4.
TEST(ProductToBSON, KeepsBytesAndOrder) {
  const struct {
    const char* label;
    Product product;
    std::string hex;
  } cases[] = {
      {"zero record: the five elements in 72 bytes", Product{},
       "48000000" + std::string(kZeroFields) + "00"},
      {"a non-zero identifier comes first, 89 bytes", productWithId(),
       "59000000 07 5f696400 507f1f77bcf86cd799439011" + std::string(kZeroFields) + "00"},
      {"filled record", filledProduct(),
       "4d000000"
       "02 6e616d6500 04000000 610062 00"
       "02 6272616e6400 02000000 ff 00"
       "01 707269636500 0000000000001440"
       "02 6465736372697074696f6e00 02000000 64 00"
       "10 73746f636b00 ffffffff"
       "00"},
  };
  for (const auto& c : cases) {
    const BsonDocument document = productToBSON(c.product);
    EXPECT_EQ(bytesOf(document.get()), fromHex(c.hex)) << c.label;
  }
}

// The stored width depends on the value alone: whatever fits in 32 signed bits is an int32, the
// rest an int64. The cases sit on both sides of each limit, so 2147483647 stays narrow and
// 2147483648 becomes wide.
TEST(ProductToBSON, StockWidthFollowsEachValue) {
  struct Case {
    std::int64_t stock;
    bson_type_t type;
  };
  for (const Case& c : {Case{0, BSON_TYPE_INT32}, Case{2147483647, BSON_TYPE_INT32},
                        Case{-2147483648LL, BSON_TYPE_INT32}, Case{2147483648LL, BSON_TYPE_INT64},
                        Case{-2147483649LL, BSON_TYPE_INT64},
                        Case{std::numeric_limits<std::int64_t>::max(), BSON_TYPE_INT64},
                        Case{std::numeric_limits<std::int64_t>::min(), BSON_TYPE_INT64}}) {
    Product product;
    product.stock = c.stock;
    const BsonDocument document = productToBSON(product);
    bson_iter_t element;
    ASSERT_TRUE(bson_iter_init_find(&element, document.get(), "stock"));
    // The type needs its own check because bson_iter_as_int64 accepts either width and would hide
    // a wrong one.
    EXPECT_EQ(bson_iter_type(&element), c.type) << c.stock;
    EXPECT_EQ(bson_iter_as_int64(&element), c.stock);
  }
}

// The prices are ones that ordinary handling could alter unnoticed: a negative zero, a NaN with a
// payload, an infinity and the smallest subnormal.
TEST(ProductToBSON, PriceKeepsAll64Bits) {
  for (const double price : {5.0, -0.0, std::nan("0x123"), -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::denorm_min()}) {
    Product product;
    product.price = price;
    const BsonDocument document = productToBSON(product);
    bson_iter_t element;
    ASSERT_TRUE(bson_iter_init_find(&element, document.get(), "price"));
    ASSERT_EQ(bson_iter_type(&element), BSON_TYPE_DOUBLE);
    const double stored = bson_iter_double(&element);
    // Compares bits, since with == a NaN would never match itself and -0.0 would pass for 0.0.
    EXPECT_EQ(std::memcmp(&stored, &price, sizeof price), 0) << price;
  }
}

// An update document holding only what setUpdate appends.
BsonDocument setUpdateDocument(const Product& product) {
  bson_t* document = bson_new();
  // Takes ownership before setUpdate runs, so the document is freed when that returns false and
  // the caller gets null. The explicit std::move below is needed because an operand of a
  // conditional expression is not moved implicitly.
  BsonDocument owned(document);
  return setUpdate(product, document) ? std::move(owned) : nullptr;
}

// Checks the filters and the update byte for byte. The identifier filter is 4 + 17 + 1 = 22 bytes,
// or 0x16, and the empty one is just a length and the final NUL.
TEST(OtherDocuments, IdFilterSetUpdateAndEmptyFilter) {
  EXPECT_EQ(bytesOf(idFilter(kId).get()),
            fromHex("16000000 07 5f696400 507f1f77bcf86cd799439011 00"));
  EXPECT_EQ(bytesOf(emptyFilter().get()), fromHex("0500000000"));

  // A body that held only a name still sets all five fields, and no "_id".
  Product named;
  named.name = "n";
  // An embedded document has the same layout as a top-level one, with its own length and final
  // NUL, so these bytes can be pasted unchanged as the value of "$set". The one-letter name makes
  // them one byte longer than the zero record's 72.
  const std::string namedFields = bytesOf(productToBSON(named).get());
  EXPECT_EQ(namedFields.size(), 73u);
  const BsonDocument update = setUpdateDocument(named);
  // 84 bytes: length, the embedded-document element "$set" holding the 73 bytes, final NUL.
  const std::string expected =
      fromHex("54000000 03 2473657400") + namedFields + std::string(1, '\0');
  EXPECT_EQ(bytesOf(update.get()), expected);

  // A non-zero identifier does travel inside "$set", as its first field. Only that first key is
  // looked at here.
  Product withId = named;
  withId.id = kId;
  const BsonDocument updateWithId = setUpdateDocument(withId);
  bson_iter_t element, field;
  ASSERT_TRUE(bson_iter_init_find(&element, updateWithId.get(), "$set"));
  ASSERT_TRUE(bson_iter_recurse(&element, &field));
  // After bson_iter_recurse the inner iterator stands before the first element, so it must advance
  // once before its key can be read.
  ASSERT_TRUE(bson_iter_next(&field));
  EXPECT_STREQ(bson_iter_key(&field), "_id");
}

// ---- Reading stored documents ----------------------------------------------------------------

using Append = std::function<void(struct _bson_t*, const char* key)>;  // the tag: see BsonDocument

// Each helper from here on returns a deferred append: the table fixes the value and its BSON type,
// and the test supplies document and key later. Values are captured by copy because the arguments
// are gone by then. The key length -1 means a NUL-terminated key, while the text passes its real
// size so that inner NULs survive.
Append utf8(std::string text) {
  return [text](bson_t* d, const char* k) {
    bson_append_utf8(d, k, -1, text.data(), int(text.size()));
  };
}
// Symbol is a separate BSON type from string with the same payload layout, so the tables can show
// where the reader treats the two differently.
Append symbol(std::string text) {
  return [text](bson_t* d, const char* k) {
    bson_append_symbol(d, k, -1, text.data(), int(text.size()));
  };
}
Append oid(const ObjectId& id) {
  return [id](bson_t* d, const char* k) {
    bson_oid_t value;
    std::memcpy(value.bytes, id.bytes.data(), 12);
    bson_append_oid(d, k, -1, &value);
  };
}
// The subtype is a parameter because it decides the outcome for text fields: subtypes 0 and 2 are
// read, the others tried are refused.
Append binary(bson_subtype_t subtype, std::string data) {
  return [subtype, data](bson_t* d, const char* k) {
    bson_append_binary(d, k, -1, subtype, reinterpret_cast<const uint8_t*>(data.data()),
                       std::uint32_t(data.size()));
  };
}
// Separate helpers for int32, int64 and double let a case fix the stored type itself, whatever the
// size of the value.
Append int32(std::int32_t v) {
  return [v](bson_t* d, const char* k) { bson_append_int32(d, k, -1, v); };
}
Append int64(std::int64_t v) {
  return [v](bson_t* d, const char* k) { bson_append_int64(d, k, -1, v); };
}
Append dbl(double v) {
  return [v](bson_t* d, const char* k) { bson_append_double(d, k, -1, v); };
}
Append boolean(bool v) {
  return [v](bson_t* d, const char* k) { bson_append_bool(d, k, -1, v); };
}
const Append null = [](bson_t* d, const char* k) { bson_append_null(d, k, -1); };
const Append undefined = [](bson_t* d, const char* k) { bson_append_undefined(d, k, -1); };
// The value is a plain 3, which would fit both price and stock, so a failed read is down to the
// type and not to the number.
const Append decimal = [](bson_t* d, const char* k) {
  bson_decimal128_t value;
  bson_decimal128_from_string("3", &value);
  bson_append_decimal128(d, k, -1, &value);
};
const Append date = [](bson_t* d, const char* k) { bson_append_date_time(d, k, -1, 0); };
// bson_append_document copies the inner bytes, so the inner document can be destroyed straight
// after; without that call any memory it had allocated would leak.
const Append subdocument = [](bson_t* d, const char* k) {
  bson_t inner = BSON_INITIALIZER;
  BSON_APPEND_UTF8(&inner, "x", "y");
  bson_append_document(d, k, -1, &inner);
  bson_destroy(&inner);
};
// BSON stores an array as a document whose keys are the decimal indexes, hence the key "0".
const Append array = [](bson_t* d, const char* k) {
  bson_t inner = BSON_INITIALIZER;
  BSON_APPEND_INT32(&inner, "0", 1);
  bson_append_array(d, k, -1, &inner);
  bson_destroy(&inner);
};
const Append code = [](bson_t* d, const char* k) { bson_append_code(d, k, -1, "f()"); };
const Append regex = [](bson_t* d, const char* k) { bson_append_regex(d, k, -1, "a.*", "i"); };
const Append timestamp = [](bson_t* d, const char* k) { bson_append_timestamp(d, k, -1, 1, 2); };
const Append minKey = [](bson_t* d, const char* k) { bson_append_minkey(d, k, -1); };

// Builds an expected record from a default one. Fields the change does not touch are therefore
// expected to be at their defaults, so each successful case also checks that nothing else was
// written.
Product with(std::function<void(Product&)> change) {
  Product product;
  change(product);
  return product;
}

// The elements are a list of pairs and not a map because their order matters and a key may occur
// twice: several cases depend on a later element replacing an earlier one.
struct ReadCase {
  const char* what;
  std::vector<std::pair<std::string, Append>> elements;
  std::optional<Product> expected;  // nullopt: the read fails
};

// GoogleTest finds this by argument-dependent lookup and shows the label for a parameter instead
// of a dump of its bytes.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.what; }

class ProductFromBSON : public testing::TestWithParam<ReadCase> {};

TEST_P(ProductFromBSON, ConvertsByTheTable) {
  const ReadCase& c = GetParam();
  BsonDocument document(bson_new());
  // Appending does not check for duplicates, so repeated keys reach the reader just as listed.
  for (const auto& [key, append] : c.elements) append(document.get(), key.c_str());
  Product product;
  const bool read = productFromBSON(*document, product);
  // This must be an ASSERT: once both sides agree, a successful read guarantees that `c.expected`
  // holds a value, and the next line dereferences it.
  ASSERT_EQ(read, c.expected.has_value());
  if (read) expectSameRecord(product, *c.expected, c.what);
}

const std::string kHexUpper = "507F1F77BCF86CD799439011";
constexpr std::optional<Product> kFails = std::nullopt;

// A string gives an identifier in two ways: 24 hex digits in either case, or exactly 12 bytes
// taken as they are. A symbol or generic binary with the same 12 bytes fails. The null and
// undefined cases first store a real identifier, which shows that these types reset the field to
// zero and do not merely leave it alone.
INSTANTIATE_TEST_SUITE_P(
    IdentifierRows, ProductFromBSON,
    testing::Values(
        ReadCase{"no _id gives the zero identifier", {{"name", utf8("x")}}, with([](Product& p) {
                   p.name = "x";
                 })},
        ReadCase{"ObjectId", {{"_id", oid(kId)}}, with([](Product& p) { p.id = kId; })},
        ReadCase{"24 upper-case hex digits", {{"_id", utf8(kHexUpper)}}, with([](Product& p) {
                   p.id = kId;
                 })},
        ReadCase{"12-byte string", {{"_id", utf8("abcdefghijkl")}}, with([](Product& p) {
                   std::memcpy(p.id.bytes.data(), "abcdefghijkl", 12);
                 })},
        ReadCase{"13-byte string", {{"_id", utf8("abcdefghijklm")}}, kFails},
        ReadCase{"empty string", {{"_id", utf8("")}}, kFails},
        ReadCase{"24 characters, not hex", {{"_id", utf8("507f1f77bcf86cd79943901g")}}, kFails},
        ReadCase{"null", {{"_id", oid(kId)}, {"_id", null}}, Product{}},
        ReadCase{"undefined", {{"_id", oid(kId)}, {"_id", undefined}}, Product{}},
        ReadCase{"int32", {{"_id", int32(1)}}, kFails},
        ReadCase{"UUID binary", {{"_id", binary(BSON_SUBTYPE_UUID, "0123456789abcdef")}}, kFails},
        ReadCase{"generic binary", {{"_id", binary(BSON_SUBTYPE_BINARY, "abcdefghijkl")}}, kFails},
        ReadCase{"document", {{"_id", subdocument}}, kFails},
        ReadCase{"symbol", {{"_id", symbol("abcdefghijkl")}}, kFails}));

// Text comes from strings, symbols, ObjectIds (as 24 lower-case hex digits) and binary of subtype
// 0 or 2. BSON puts a second length inside subtype 2, and the expected "old" shows that it is not
// part of the text. Numbers, booleans and dates are not formatted as text but fail. Null and
// undefined clear an earlier "x".
INSTANTIATE_TEST_SUITE_P(
    TextRows, ProductFromBSON,
    testing::Values(
        ReadCase{"string", {{"brand", utf8(std::string("b\0\xff", 3))}}, with([](Product& p) {
                   p.brand = std::string("b\0\xff", 3);
                 })},
        ReadCase{"symbol", {{"name", symbol("sym")}}, with([](Product& p) { p.name = "sym"; })},
        ReadCase{"ObjectId", {{"name", oid(kId)}}, with([](Product& p) {
                   p.name = "507f1f77bcf86cd799439011";
                 })},
        ReadCase{"binary subtype 0",
                 {{"description", binary(BSON_SUBTYPE_BINARY, "raw")}},
                 with([](Product& p) { p.description = "raw"; })},
        ReadCase{"binary subtype 2",
                 {{"description", binary(BSON_SUBTYPE_BINARY_DEPRECATED, "old")}},
                 with([](Product& p) { p.description = "old"; })},
        ReadCase{
            "binary subtype 4", {{"name", binary(BSON_SUBTYPE_UUID, "0123456789abcdef")}}, kFails},
        ReadCase{"binary subtype 0x80", {{"name", binary(BSON_SUBTYPE_USER, "u")}}, kFails},
        ReadCase{"null", {{"name", utf8("x")}, {"name", null}}, Product{}},
        ReadCase{"undefined", {{"name", utf8("x")}, {"name", undefined}}, Product{}},
        ReadCase{"int32", {{"name", int32(1)}}, kFails},
        ReadCase{"double", {{"name", dbl(1)}}, kFails},
        ReadCase{"boolean", {{"brand", boolean(true)}}, kFails},
        ReadCase{"date", {{"brand", date}}, kFails},
        ReadCase{"document", {{"description", subdocument}}, kFails},
        ReadCase{"array", {{"description", array}}, kFails},
        ReadCase{"code", {{"description", code}}, kFails}));

// Above 2^53 doubles are two apart. 2^53 + 1 lies midway between 9007199254740992 and
// 9007199254740994 and goes down to the even significand; 2^53 + 3 lies midway between ...994 and
// ...996 and goes up. Together they rule out both plain truncation and always rounding up. False,
// null and undefined follow a 3 to show that they overwrite it with 0.
INSTANTIATE_TEST_SUITE_P(
    PriceRows, ProductFromBSON,
    testing::Values(
        ReadCase{"double", {{"price", dbl(-2.5)}}, with([](Product& p) { p.price = -2.5; })},
        ReadCase{"negative zero", {{"price", dbl(-0.0)}}, with([](Product& p) { p.price = -0.0; })},
        ReadCase{"int32", {{"price", int32(5)}}, with([](Product& p) { p.price = 5.0; })},
        ReadCase{"int64 rounds to nearest, ties to even",
                 {{"price", int64((1LL << 53) + 1)}},
                 with([](Product& p) { p.price = 9007199254740992.0; })},
        ReadCase{"int64 tie rounds up to even",
                 {{"price", int64((1LL << 53) + 3)}},
                 with([](Product& p) { p.price = 9007199254740996.0; })},
        ReadCase{"true", {{"price", boolean(true)}}, with([](Product& p) { p.price = 1.0; })},
        ReadCase{"false", {{"price", dbl(3)}, {"price", boolean(false)}}, Product{}},
        ReadCase{"null", {{"price", dbl(3)}, {"price", null}}, Product{}},
        ReadCase{"undefined", {{"price", dbl(3)}, {"price", undefined}}, Product{}},
        ReadCase{"decimal128", {{"price", decimal}}, kFails},
        ReadCase{"string", {{"price", utf8("3")}}, kFails},
        ReadCase{"date", {{"price", date}}, kFails},
        ReadCase{"timestamp", {{"price", timestamp}}, kFails}));

// A double is accepted only when it is whole and at least -2^63 but below 2^63. The limits are
// tested with neighbouring doubles: 2^63 - 1024 is the last one below the upper bound, and -2^63 -
// 2048 the first one beyond the lower. NaN and the infinities fail too. False, null and undefined
// follow a 4 to show that they reset the stock to 0.
INSTANTIATE_TEST_SUITE_P(
    StockRows, ProductFromBSON,
    testing::Values(
        ReadCase{"int32", {{"stock", int32(-7)}}, with([](Product& p) { p.stock = -7; })},
        ReadCase{
            "int64", {{"stock", int64(1LL << 40)}}, with([](Product& p) { p.stock = 1LL << 40; })},
        ReadCase{"whole double", {{"stock", dbl(3.0)}}, with([](Product& p) { p.stock = 3; })},
        ReadCase{"negative zero double", {{"stock", dbl(-0.0)}}, Product{}},
        ReadCase{"fractional double", {{"stock", dbl(3.5)}}, kFails},
        ReadCase{"NaN", {{"stock", dbl(std::nan(""))}}, kFails},
        ReadCase{"lowest whole double -2^63",
                 {{"stock", dbl(-9223372036854775808.0)}},
                 with([](Product& p) { p.stock = std::numeric_limits<std::int64_t>::min(); })},
        ReadCase{"largest double below 2^63",
                 {{"stock", dbl(9223372036854774784.0)}},
                 with([](Product& p) { p.stock = 9223372036854774784LL; })},
        ReadCase{"2^63", {{"stock", dbl(9223372036854775808.0)}}, kFails},
        ReadCase{"next double below -2^63", {{"stock", dbl(-9223372036854777856.0)}}, kFails},
        ReadCase{"infinity", {{"stock", dbl(std::numeric_limits<double>::infinity())}}, kFails},
        ReadCase{"-infinity", {{"stock", dbl(-std::numeric_limits<double>::infinity())}}, kFails},
        ReadCase{"true", {{"stock", boolean(true)}}, with([](Product& p) { p.stock = 1; })},
        ReadCase{"false", {{"stock", int32(4)}, {"stock", boolean(false)}}, Product{}},
        ReadCase{"null", {{"stock", int32(4)}, {"stock", null}}, Product{}},
        ReadCase{"undefined", {{"stock", int32(4)}, {"stock", undefined}}, Product{}},
        ReadCase{"string", {{"stock", utf8("3")}}, kFails},
        ReadCase{"decimal128", {{"stock", decimal}}, kFails}));

INSTANTIATE_TEST_SUITE_P(
    KeysAndOrder, ProductFromBSON,
    testing::Values(
        ReadCase{"later key wins, matched under lower case",
                 {{"name", utf8("a")}, {"Name", utf8("b")}},
                 with([](Product& p) { p.name = "b"; })},
        ReadCase{"exact key after a case-folded one",
                 {{"NAME", utf8("a")}, {"name", utf8("b")}},
                 with([](Product& p) { p.name = "b"; })},
        ReadCase{"Stock and _ID", {{"Stock", int32(9)}, {"_ID", oid(kId)}}, with([](Product& p) {
                   p.stock = 9;
                   p.id = kId;
                 })},
        ReadCase{"capital I with dot above lower-cases to i",
                 {{"_\xC4\xB0"
                   "D",
                   oid(kId)}},
                 with([](Product& p) { p.id = kId; })},
        ReadCase{"Kelvin sign lower-cases to k",
                 {{"STOC\xE2\x84\xAA", int32(2)}},
                 with([](Product& p) { p.stock = 2; })},
        ReadCase{
            "long s has no lower-case mapping: skipped", {{"\xC5\xBFtock", utf8("x")}}, Product{}},
        ReadCase{"unknown keys skipped whatever they hold",
                 {{"id", utf8("x")},
                  {"other", decimal},
                  {"re", regex},
                  {"c", code},
                  {"m", minKey},
                  {"names", array},
                  {"", subdocument},
                  {"\xff", int32(1)},
                  {"price", int32(2)}},
                 with([](Product& p) { p.price = 2; })},
        ReadCase{"first unconvertible element fails even if a later one would fix it",
                 {{"stock", utf8("3")}, {"stock", int32(3)}},
                 kFails},
        ReadCase{"empty document", {}, Product{}}));

// bson_init_static looks only at the outer length and final byte, so the damage appears while
// iterating. bson_iter_next returns false both at the end and on corruption, so the reader has to
// tell the two apart. The unknown key "other" shows that damage counts even in an element that
// would have been skipped.
TEST(ProductFromBSONMalformed, AnElementRunningPastTheDocumentFails) {
  // Outer length and final NUL are right, but the unknown element's string claims 100 bytes.
  for (const char* key : {"6f7468657200", "6e616d6500"}) {  // "other", then "name"
    std::string sized =
        fromHex(std::string("00000000 02 ") + key + " 64000000 6869 00 10 7800 01000000 00");
    // The text above starts with a zero length as a placeholder. The real one depends on the key,
    // 26 bytes with "other" and 25 with "name", and is written over it here.
    const auto length = static_cast<std::uint32_t>(sized.size());
    std::memcpy(sized.data(), &length, 4);
    bson_t document;
    // The document refers to these bytes without copying them, so the buffer must outlive it and
    // stay unmodified.
    ASSERT_TRUE(
        bson_init_static(&document, reinterpret_cast<const uint8_t*>(sized.data()), sized.size()));
    Product product;
    EXPECT_FALSE(productFromBSON(document, product)) << key;
  }
}

// Writes and reads back 500 generated records. The fixed seed gives the same sequence on each run,
// so a failure can be repeated; adding or reordering calls to `random` changes all the records
// after that point.
TEST(StoredForm, RoundTripsRandomRecords) {
  std::mt19937_64 random(7);
  // Lengths run from 0 to 39 and the bytes are arbitrary, so empty texts, inner NULs and invalid
  // UTF-8 all turn up.
  auto text = [&random] {
    std::string s(random() % 40, '\0');
    for (char& c : s) c = static_cast<char>(random());
    return s;
  };
  for (int i = 0; i < 500; ++i) {
    Product product;
    // Every third record keeps the zero identifier, so the form without "_id" is covered as well.
    if (i % 3 != 0) {
      for (auto& byte : product.id.bytes) byte = static_cast<std::uint8_t>(random());
    }
    product.name = text();
    product.brand = text();
    // Filling the price from raw bits reaches NaNs, infinities and subnormals, which a numeric
    // distribution would hardly produce.
    const std::uint64_t bits = random();
    std::memcpy(&product.price, &bits, sizeof bits);
    product.description = text();
    // The random shift spreads the magnitudes. Unshifted 64-bit values would nearly all need an
    // int64, while a shift of 40 leaves 24 bits, which fit an int32, and one of 63 leaves just 0
    // or -1.
    product.stock = static_cast<std::int64_t>(random()) >> (random() % 64);
    const BsonDocument document = productToBSON(product);
    Product back;
    ASSERT_TRUE(productFromBSON(*document, back));
    expectSameRecord(back, product, formatObjectId(product.id));
    // An update's answer is read back from its `$set` document: the same record again.
    const BsonDocument update = setUpdateDocument(product);
    // Starts from a fresh record, so a field the update failed to carry shows up as a default and
    // is not masked by the first read.
    Product fromUpdate;
    ASSERT_TRUE(productFromSetUpdate(*update, fromUpdate));
    expectSameRecord(fromUpdate, product, formatObjectId(product.id));
  }
}

// Each input is well-formed BSON with correct lengths, so it passes bson_init_static and the
// failure comes from productFromSetUpdate itself: "$set" is absent, is not a document, or holds a
// price that cannot be converted. In the last case the inner document is 18 bytes (0x12) and the
// outer 4 + 6 + 18 + 1 = 29 (0x1d).
TEST(ProductFromSetUpdate, FailsWithoutASetDocument) {
  const struct {
    const char* name;
    std::string_view hex;
  } cases[] = {
      {"empty document", "05000000 00"},
      {"no $set", "16000000 07 5f696400 507f1f77bcf86cd799439011 00"},
      {"$set is a text", "11000000 02 2473657400 02000000 7800 00"},
      {"$set holds an unconvertible price",
       "1d000000 03 2473657400 12000000 02 707269636500 02000000 7800 00 00"},
  };
  for (const auto& c : cases) {
    const std::string bytes = fromHex(c.hex);
    bson_t document;
    ASSERT_TRUE(
        bson_init_static(&document, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
        << c.name;
    Product product;
    EXPECT_FALSE(productFromSetUpdate(document, product)) << c.name;
  }
}

}  // namespace
}  // namespace products
