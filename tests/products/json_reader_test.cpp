// Reading a product from a request body: what is accepted and how, what fails, the identifier
// forms, numbers, strings, nesting, and the write-then-read round trip.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "products/json_reader.h"
#include "products/json_writer.h"
#include "record_expectations.h"

namespace products {
namespace {

using namespace std::literals;

// Starts from a default Product and lets the callback set the fields a case expects. Whatever the
// callback leaves alone stays at its default, so comparing against the result also shows that the
// reader touched nothing else.
Product with(const std::function<void(Product&)>& change) {
  Product product;
  change(product);
  return product;
}

// Copies the characters themselves, not hexadecimal digits: "123456789012" gives the bytes 0x31,
// 0x32 and so on. The length is not checked, so the argument must hold at least 12 bytes; further
// ones are ignored.
ObjectId idOf(std::string_view bytes) {
  ObjectId id;
  std::memcpy(id.bytes.data(), bytes.data(), 12);
  return id;
}

// Dereferenced without a check, which holds only while the literal stays 24 hexadecimal digits. It
// is built during static initialisation, before any test runs.
const ObjectId kId = *parseObjectId("507f1f77bcf86cd799439011");

// The body is a view, so it must point at storage that outlives the case, as string literals do. A
// body with a NUL byte inside needs the sv suffix, or the view would end at that byte.
struct Accepted {
  std::string_view body;
  Product expected;
};

// Each body is read into a fresh Product, so no case sees fields left by the one before. The
// checks are EXPECT, so one failing body does not hide the results of the rest.
void expectAccepted(const std::vector<Accepted>& cases) {
  for (const Accepted& c : cases) {
    Product product;
    EXPECT_TRUE(readProductJSON(c.body, product)) << c.body;
    expectSameRecord(product, c.expected, c.body);
  }
}

// Only the return value is checked. What a failed read leaves in the product is not pinned down
// here, so callers should not take these cases as a promise that it is unchanged.
void expectRejected(const std::vector<std::string_view>& bodies) {
  for (const std::string_view body : bodies) {
    Product product;
    EXPECT_FALSE(readProductJSON(body, product)) << body;
  }
}

// Reading stops at the end of the first value, so nothing behind it can make the read fail: not
// letters glued to null, stray brackets, a second object or bytes that are not UTF-8. A null body
// succeeds and leaves the record at its defaults.
TEST(ReadProductJSON, ReadsTheFirstValueOnly) {
  const Product named = with([](Product& p) { p.name = "a"; });
  expectAccepted({
      {"null", Product{}},
      {" \t\r\n null", Product{}},
      {"null trailing bytes", Product{}},
      {"nullx", Product{}},
      {"{}", Product{}},
      {"{ }garbage", Product{}},
      {R"({"name":"a"})", named},
      {R"( {"name" : "a"} {"name":"b"})", named},
      {R"({"name":"a"}]]]})", named},
      {"{\"name\":\"a\"}\xff\x00"sv, named},
      {R"({"name":"a","brand":"b","price":1.5,"description":"d","stock":7,"id":"507f1f77bcf86cd799439011"})",
       with([](Product& p) {
         p.name = "a";
         p.brand = "b";
         p.price = 1.5;
         p.description = "d";
         p.stock = 7;
         p.id = kId;
       })},
  });
}

TEST(ReadProductJSON, RejectsAnythingButOneWellFormedObjectOrNull) {
  // Most syntax errors sit under the unknown key "x", so they fail for their form and not for a
  // field's type; skipped values are thus held to the full grammar too. The substr(0, 5) case
  // keeps just {"x": and so ends right after the colon, and the case after it has a NUL byte
  // between key and colon, which is not JSON whitespace.
  expectRejected({
      "",
      " \n\t\r",
      "[]",
      R"(["name"])",
      R"("name")",
      "1",
      "-1",
      "true",
      "false",
      "nul",
      "NULL",
      "\xEF\xBB\xBF{}",
      "/* comment */ {}",
      "{/* comment */}",
      "{",
      R"({"name":"a")",
      R"({"name":"a",)",
      R"({"name":"a",})",
      "{,}",
      R"({'name':'a'})",
      R"({name:"a"})",
      R"({"x" 1})",
      R"({"x":1 "y":2})",
      R"({"x":})",
      R"({"x":[1,]})",
      R"({"x":[1 2]})",
      R"({"x":{"a"}})",
      R"({"x":{"a":1,}})",
      R"({"x":tru})",
      R"({"x":nul})",
      R"({"x":True})",
      R"({"x":01})",
      R"({"x":-01})",
      R"({"x":+1})",
      R"({"x":.5})",
      R"({"x":1.})",
      R"({"x":1e})",
      R"({"x":1e+})",
      R"({"x":-})",
      R"({"x":NaN})",
      R"({"x":Infinity})",
      R"({"x":0x10})",
      "{\"x\":\"a\tb\"}",
      "{\"x\":\"\x1f\"}",
      "{\"name\":\"\n\"}",
      R"({"x":"\x"})",
      R"({"x":"\u12"})",
      R"({"x":"\u12g4"})",
      R"({"x":"\)",
      "{\"x\":1}\0"sv.substr(0, 5),
      "{\"x\"\0:1}"sv,
      R"({"x":"a")",
  });
}

TEST(ReadProductJSON, MatchesKeysExactlyThenUnderCaseFolding) {
  expectAccepted({
      {R"({"PRICE":1.5})", with([](Product& p) { p.price = 1.5; })},
      {R"({"Price":2})", with([](Product& p) { p.price = 2; })},
      {R"({"nAmE":"x","DESCRIPTION":"d","Brand":"b","ID":"507f1f77bcf86cd799439011"})",
       with([](Product& p) {
         p.name = "x";
         p.description = "d";
         p.brand = "b";
         p.id = kId;
       })},
      {R"({"n\u0061me":"x"})", with([](Product& p) { p.name = "x"; })},
      {"{\"\xC5\xBFtock\":3}", with([](Product& p) { p.stock = 3; })},      // long s
      {"{\"stoc\xE2\x84\xAA\":4}", with([](Product& p) { p.stock = 4; })},  // Kelvin sign
      {R"({"\u017ftoc\u212a":5})", with([](Product& p) { p.stock = 5; })},  // the same, escaped
      {"{\"\xC4\xB0"
       "d\":\"507f1f77bcf86cd799439011\"}",
       Product{}},  // U+0130 does not fold to i
      {R"({"_id":"507f1f77bcf86cd799439011","name ":"x","nam":"y"})", Product{}},
      {R"({"x":[1,{"a":[true,false,null,-1.5e3,"s\"\u0041"]}],"name":"n","y":{}})",
       with([](Product& p) { p.name = "n"; })},
  });
}

// Fields are assigned in the order of the text, and a key that matches only by folding counts as
// the same field, so NAME after name replaces it. Null is accepted for each field and assigns
// nothing: "a" followed by null stays "a" and is not cleared.
TEST(ReadProductJSON, LaterValuesWinAndNullLeavesAField) {
  expectAccepted({
      {R"({"name":"a","name":"b"})", with([](Product& p) { p.name = "b"; })},
      {R"({"name":"a","NAME":"b"})", with([](Product& p) { p.name = "b"; })},
      {R"({"name":"a","name":null})", with([](Product& p) { p.name = "a"; })},
      {R"({"stock":3,"stock":null,"price":2,"price":null})", with([](Product& p) {
         p.stock = 3;
         p.price = 2;
       })},
      {R"({"id":"507f1f77bcf86cd799439011","id":null})", with([](Product& p) { p.id = kId; })},
      {R"({"name":null,"brand":null,"price":null,"description":null,"stock":null,"id":null})",
       Product{}},
  });
}

// One mismatch fails the whole read wherever it stands, whether valid fields come before or after
// it. Numbers are not taken from strings, nor strings from numbers.
TEST(ReadProductJSON, WrongTypesFailTheRead) {
  expectRejected({
      R"({"name":5})",
      R"({"name":true})",
      R"({"brand":["b"]})",
      R"({"description":{}})",
      R"({"price":"3"})",
      R"({"price":true})",
      R"({"price":[1]})",
      R"({"stock":"3"})",
      R"({"stock":false})",
      R"({"name":5,"price":1})",
      R"({"price":"3","name":"a"})",
      R"({"name":"a","stock":{}})",
      R"({"name":nulL})",
  });
}

TEST(ReadProductJSON, ConvertsPrices) {
  struct Case {
    std::string_view number;
    double price;
  };
  // Results are the nearest double. 9007199254740993 is 2^53 + 1, halfway between two doubles, and
  // goes to the even one, 9007199254740992. Numbers too small become zero and keep their sign:
  // 2e-324 is less than half the smallest subnormal, about 4.94e-324, so it gives 0. Exponents too
  // long for any integer type must still work, which the 20-digit ones check.
  const Case cases[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"12.5", 12.5},
      {"1E2", 100},
      {"1e+2", 100},
      {"25e-1", 2.5},
      {"0.1", 0.1},
      {"-0.000001", -0.000001},
      {"9007199254740993", 9007199254740992.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.0000e-99999999999999999999", 0.0},
      {"2e-324", 0.0},
      {"-1e-99999999999999999999", -0.0},
      {"0.00000000000000000000000000000000001e-300", 0.0},
  };
  for (const Case& c : cases) {
    const std::string body = "{\"price\":" + std::string(c.number) + "}";
    Product product;
    // Several cases expect zero, which is also the default price; starting from 42 tells a written
    // zero from a field that was never assigned.
    product.price = 42;  // every case overwrites it
    ASSERT_TRUE(readProductJSON(body, product)) << body;
    EXPECT_TRUE(samePrice(product.price, c.price)) << body << " gave " << product.price;
  }
  // Overflow fails the read, unlike underflow, which gives zero. The limit applies to the value
  // and not to the exponent as written: 0.1e310 is 1e309, past the largest double of about
  // 1.798e308, and 1.8e308 is only just beyond it.
  expectRejected({R"({"price":1e400})", R"({"price":-1e400})", R"({"price":1.8e308})",
                  R"({"price":100000000000000000000000000000000000000e99999999999999999999})",
                  R"({"price":0.1e310})"});
}

// The number must be written as an integer and fit in 64 bits. Both ends of the range are read
// exactly, which a detour through double would not manage for 9223372036854775807.
TEST(ReadProductJSON, StockIsAPlainInt64) {
  struct Case {
    std::string_view number;
    std::int64_t stock;
  };
  const Case cases[] = {
      {"5", 5},
      {"-3", -3},
      {"-0", 0},
      {"0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) {
    const std::string body = "{\"stock\":" + std::string(c.number) + "}";
    Product product;
    // A start other than zero shows that "0" and "-0" are really stored.
    product.stock = 42;
    ASSERT_TRUE(readProductJSON(body, product)) << body;
    EXPECT_EQ(product.stock, c.stock) << body;
  }
  // The form decides, not the value: 5.0 and 1e3 are whole numbers but are refused for their
  // fraction or exponent. The two 19-digit cases are one past either end of the range and must
  // fail, not wrap or clamp.
  expectRejected({R"({"stock":5.0})", R"({"stock":1e3})", R"({"stock":5E0})", R"({"stock":0.5})",
                  R"({"stock":9223372036854775808})", R"({"stock":-9223372036854775809})",
                  R"({"stock":99999999999999999999999})", R"({"stock":"5"})"});
}

TEST(ReadProductJSON, UnescapesStringsAndReplacesBadText) {
  struct Case {
    std::string_view json;  // the value of "name" as written in the body
    std::string_view name;
  };
  // An escaped surrogate pair joins into one character: d83d and de00 give 0x10000 + (0x3d << 10)
  // + 0x200 = U+1F600. A surrogate without its partner becomes U+FFFD and the text after it is
  // still read, so in d83d d83d de00 only the first is replaced and the other two pair up.
  // Malformed UTF-8 does not fail the read; each bad byte becomes one U+FFFD, so the overlong C0
  // AF gives two.
  const Case cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\u00e9\u20ac"},
      {R"("\u0000")", "\0"sv},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\uD83D\uDE00")", "\U0001F600"},
      {R"("\ud83d")", "\uFFFD"},
      {R"("\ud83dx")", "\uFFFDx"},
      {R"("\ude00\ud83d")", "\uFFFD\uFFFD"},
      {R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
      {R"("\ud83d\u0041")", "\uFFFDA"},
      {R"("\ud83d\n")", "\uFFFD\n"},
      {"\"caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80 \x7f\"",
       "caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80 \x7f"},
      {"\"\xff\"", "\uFFFD"},
      {"\"a\xC3\"", "a\uFFFD"},
      {"\"\xE2\x82"
       "a\"",
       "\uFFFD\uFFFDa"},
      {"\"\xC0\xAF\"", "\uFFFD\uFFFD"},
      {"\"\xED\xA0\x80\"", "\uFFFD\uFFFD\uFFFD"},
      {"\"\xF4\x90\x80\x80\"", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\"\xEF\xBF\xBD\"", "\uFFFD"},
      {R"("")", ""},
  };
  for (const Case& c : cases) {
    // The case text carries its own quotation marks, so it goes into the body as it is.
    const std::string body = "{\"name\":" + std::string(c.json) + "}";
    Product product;
    ASSERT_TRUE(readProductJSON(body, product)) << body;
    EXPECT_EQ(product.name, c.name) << body;
  }
}

// The raw length is looked at first, and only other lengths are parsed as an identifier. {"$oid":
// ""} with the space is 12 bytes and is taken literally, while {"$oid":""} is 11 bytes and means
// the zero identifier. Quotation marks and backslashes count towards the 12, whitespace around the
// value does not. An empty string sets the identifier to zero, where null would have kept the
// earlier one.
TEST(ReadProductJSON, TakesTheIdentifierForms) {
  expectAccepted({
      // Raw JSON text of exactly 12 bytes, whatever the value's type.
      {R"({"id":"abcdefghij"})", with([](Product& p) { p.id = idOf(R"("abcdefghij")"); })},
      {R"({"id" :  "abcdefghij"  })", with([](Product& p) { p.id = idOf(R"("abcdefghij")"); })},
      {R"({"id":123456789012})", with([](Product& p) { p.id = idOf("123456789012"); })},
      {R"({"id":"ab\"defghi"})", with([](Product& p) { p.id = idOf(R"("ab\"defghi")"); })},
      {R"({"id":{"$oid": ""}})", with([](Product& p) { p.id = idOf(R"({"$oid": ""})"); })},
      {R"({"id":[1,2,3,4,5 ]})", with([](Product& p) { p.id = idOf("[1,2,3,4,5 ]"); })},
      {"{\"id\":\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\"}",
       with([](Product& p) { p.id = idOf("\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\""); })},
      // A string or a "$oid" object holding 24 hexadecimal digits, or nothing.
      {R"({"id":"507f1f77bcf86cd799439011"})", with([](Product& p) { p.id = kId; })},
      {R"({"id":"507F1F77BCF86CD799439011"})", with([](Product& p) { p.id = kId; })},
      {R"({"id":"\u0035\u00307f1f77bcf86cd799439011"})", with([](Product& p) { p.id = kId; })},
      {R"({"id":{"$oid":"507f1f77bcf86cd799439011"}})", with([](Product& p) { p.id = kId; })},
      {R"({"id":{"x":[1],"$oid":"507f1f77bcf86cd799439011","y":{"$oid":1}}})",
       with([](Product& p) { p.id = kId; })},
      {R"({"id":{"\u0024oid":"507f1f77bcf86cd799439011"}})", with([](Product& p) { p.id = kId; })},
      {R"({"id":"507f1f77bcf86cd799439011","id":""})", Product{}},
      {R"({"id":"507f1f77bcf86cd799439011","id":{"$oid":""}})", Product{}},
      {R"({"ID":"507f1f77bcf86cd799439011"})", with([](Product& p) { p.id = kId; })},
  });
  // None of these values is 12 bytes long, so each has to pass as a string or a "$oid" object. The
  // digits must number exactly 24, with no space around them. Unlike the product's own keys,
  // "$oid" is matched without case folding, so "$OID" is just an unknown key and the object has no
  // identifier.
  expectRejected({
      R"({"id":true})",
      R"({"id":false})",
      R"({"id":5})",
      R"({"id":[]})",
      R"({"id":{}})",
      R"({"id":"507f1f77bcf86cd79943901"})",
      R"({"id":"507f1f77bcf86cd7994390111"})",
      R"({"id":"507f1f77bcf86cd79943901g"})",
      R"({"id":" 507f1f77bcf86cd799439011"})",
      R"({"id":{"$OID":"507f1f77bcf86cd799439011"}})",
      R"({"id":{"$oid":5}})",
      R"({"id":{"$oid":null}})",
      R"({"id":{"oid":"507f1f77bcf86cd799439011"}})",
      R"({"id":{"$oid":["507f1f77bcf86cd799439011"]}})",
      R"({"id":"abc"})",
      R"({"id":12345678901})",
      R"({"id":true,"name":"x"})",
      R"({"id":"abcdefghij)",
  });
}

// Puts nothing between the last opening and the first closing text: depth 2 with brackets gives
// [[]]. With {"a": as the opening the innermost value is missing, and the caller has to insert
// one.
std::string nested(int depth, std::string_view open, std::string_view close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(ReadProductJSON, NestsUpTo10000Levels) {
  // The product object is the first level.
  Product product;
  // The product's object plus 9999 arrays makes 10000 levels, the most that is accepted; the next
  // line adds one more and must fail.
  EXPECT_TRUE(readProductJSON("{\"x\":" + nested(9999, "[", "]") + "}", product));
  EXPECT_FALSE(readProductJSON("{\"x\":" + nested(10000, "[", "]") + "}", product));
  // Each opening {"a": is 5 characters, so offset 9999 * 5 is just behind the last one, and
  // replace with length 0 inserts the missing value there. Without it the text would be malformed,
  // and the rejected twin below would fail for the wrong reason.
  EXPECT_TRUE(readProductJSON(
      "{\"x\":" + nested(9999, "{\"a\":", "}").replace(9999 * 5, 0, "1") + "}", product));
  EXPECT_FALSE(readProductJSON(
      "{\"x\":" + nested(10000, "{\"a\":", "}").replace(10000 * 5, 0, "1") + "}", product));
  // The identifier object is itself the second level, so only 9998 arrays fit inside it. The empty
  // "$oid" makes that object a valid identifier, which leaves depth as the one thing that differs
  // from the rejected case.
  EXPECT_TRUE(
      readProductJSON("{\"id\":{\"x\":" + nested(9998, "[", "]") + ",\"$oid\":\"\"}}", product));
  EXPECT_FALSE(
      readProductJSON("{\"id\":{\"x\":" + nested(9999, "[", "]") + ",\"$oid\":\"\"}}", product));
}

// Request threads have small stacks; a body of a million open brackets must still just fail.
TEST(ReadProductJSON, DeepBodiesFailOnASmallStack) {
  // Carries the input and the outcome through the single pointer a thread takes. The result starts
  // as true, so a thread that never stored one would fail the test.
  struct Run {
    std::string body;
    bool result = true;
  } run;
  // The brackets are balanced, so the text is well formed and depth is the only reason to refuse
  // it.
  run.body = "{\"x\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // 256 KiB spread over the 10000 permitted levels is about 26 bytes a level, too little for a
  // call frame each. A reader that recursed per bracket would overflow this stack before it
  // reached the limit.
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* argument) -> void* {
                  auto* r = static_cast<Run*>(argument);
                  Product product;
                  r->result = readProductJSON(r->body, product);
                  return nullptr;
                },
                &run),
            0);
  // The thread works on run, which lives in this function's frame, so it must have ended before
  // the result is read or the frame is left.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_FALSE(run.result);
}

TEST(ProductJSON, WriteThenReadGivesTheRecordBack) {
  // The fixed seed makes every run draw the same records, so a failure can be repeated.
  std::mt19937_64 random(2024);
  // Valid UTF-8 of every kind the writer treats specially, and some that it does not.
  const std::vector<std::string> pieces = {"a",
                                           "Z",
                                           " ",
                                           "\"",
                                           "\\",
                                           "/",
                                           "<",
                                           ">",
                                           "&",
                                           "\n",
                                           "\t",
                                           "\b",
                                           "\f",
                                           "\r",
                                           std::string(1, '\0'),
                                           "\x01",
                                           "\x1f",
                                           "\x7f",
                                           "\xC3\xA9",
                                           "\xE2\x80\xA8",
                                           "\xE2\x80\xA9",
                                           "\xEF\xBF\xBD",
                                           "\xF0\x9F\x98\x80",
                                           "\xE2\x84\xAA",
                                           "\xEF\xBB\xBF"};
  // Joins 0 to 11 whole pieces, so empty strings occur and no character is ever cut. The text must
  // stay valid UTF-8, because replaced bytes would not come back equal.
  auto text = [&] {
    std::string s;
    for (int n = static_cast<int>(random() % 12); n > 0; --n) s += pieces[random() % pieces.size()];
    return s;
  };
  for (int i = 0; i < 2000; ++i) {
    Product product;
    // Every fourth record keeps the zero identifier, so that one makes the round trip as well.
    if (i % 4 != 0) {
      for (auto& byte : product.id.bytes) byte = static_cast<std::uint8_t>(random());
    }
    product.name = text();
    product.brand = text();
    // Random bits taken as a double reach every exponent, subnormals and both signs. NaN and
    // infinities are drawn again, because the writer refuses them.
    do {
      const std::uint64_t bits = random();
      std::memcpy(&product.price, &bits, sizeof bits);
    } while (!std::isfinite(product.price));
    // Random bits hardly ever give an everyday amount, so every fifth record gets one from 0 to
    // 999.99 in hundredths.
    if (i % 5 == 0)
      product.price = static_cast<double>(static_cast<std::int64_t>(random() % 100000)) / 100;
    product.description = text();
    // The shift of 0 to 63 bits spreads the values over all magnitudes and keeps the sign; at 63
    // only 0 or -1 is left.
    product.stock = static_cast<std::int64_t>(random()) >> (random() % 64);

    std::string json;
    ASSERT_TRUE(appendJSON(json, product));
    Product back;
    ASSERT_TRUE(readProductJSON(json, back)) << json;
    expectSameRecord(back, product, json);
  }
}

}  // namespace
}  // namespace products
