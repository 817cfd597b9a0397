// The JSON text of products and lists, byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "products/json_writer.h"

namespace products {
namespace {

using namespace std::literals;

// For records that can be encoded: a failure is recorded but does not stop the caller, which then
// goes on with whatever text was appended.
std::string write(const Product& product) {
  std::string out;
  EXPECT_TRUE(appendJSON(out, product));
  return out;
}

// The text written for a name, between its quotation marks.
std::string nameText(std::string_view name) {
  Product product;
  product.name = std::string(name);
  const std::string json = write(product);
  // 8 is the length of "name":" with its three quotation marks, so start is the first character of
  // the name.
  const std::size_t start = json.find("\"name\":\"") + 8;
  // A quotation mark inside the name is written with a backslash before it, so this run of bare
  // quotation marks cannot occur within the name and the search stops at its true end.
  const std::size_t end = json.find("\",\"brand\":");
  return json.substr(start, end - start);
}

// Cuts out what stands between "price": (8 characters) and the next member. The other fields stay
// empty, so neither marker can turn up earlier in the text.
std::string priceText(double price) {
  Product product;
  product.price = price;
  const std::string json = write(product);
  const std::size_t start = json.find("\"price\":") + 8;
  return json.substr(start, json.find(",\"description\"") - start);
}

// No member is left out for being empty or zero, and the zero identifier is written as 24 digits,
// not as null or an empty string.
TEST(WriteProductJSON, ZeroRecordHasAllMembersAndTheZeroIdentifier) {
  EXPECT_EQ(
      write(Product{}),
      R"({"id":"000000000000000000000000","name":"","brand":"","price":0,"description":"","stock":0})");
}

TEST(WriteProductJSON, FilledRecordIsCompactAndInOrder) {
  Product product;
  product.id = *parseObjectId("507F1F77BCF86CD799439011");
  product.name = "Kettle";
  product.brand = "Acme & Sons";
  product.price = 12.5;
  product.description = "1.7 l, \"fast\"\n";
  product.stock = -3;
  EXPECT_EQ(write(product),
            R"({"id":"507f1f77bcf86cd799439011","name":"Kettle","brand":"Acme \u0026 Sons",)"
            R"("price":12.5,"description":"1.7 l, \"fast\"\n","stock":-3})");
}

TEST(WriteProductJSON, AppendsToWhatIsThere) {
  std::string out = "prefix";
  ASSERT_TRUE(appendJSON(out, Product{}));
  // rfind with position 0 matches only at the very start, so this checks that the old text is kept
  // and the object follows it directly.
  EXPECT_EQ(out.rfind("prefix{\"id\":", 0), 0u);
}

TEST(WriteProductJSON, EscapesStrings) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  const Case cases[] = {
      {"plain ASCII /~", "plain ASCII /~"},
      {"\"\\", R"(\"\\)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {"\x00\x01\x1f"sv, R"(\u0000\u0001\u001f)"},
      {"\x7f", "\x7f"},
      {"<a>&", R"(\u003ca\u003e\u0026)"},
      {"\u2028\u2029", R"(\u2028\u2029)"},
      {"\u2027\u202a", "\u2027\u202a"},
      {"caf\u00e9 \u20ac \U0001F600 \uFFFD", "caf\u00e9 \u20ac \U0001F600 \uFFFD"},
      {"\xff", R"(\ufffd)"},
      {"a\xc3", R"(a\ufffd)"},  // cut off at the end
      {"\xe2\x82"
       "a",
       R"(\ufffd\ufffda)"},                                 // cut off before an ASCII byte
      {"\xc0\xaf", R"(\ufffd\ufffd)"},                      // overlong
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},            // an encoded surrogate
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // past U+10FFFF
      {"\x80\xe2\x80\xa8", R"(\ufffd\u2028)"},              // a stray continuation byte
      {"\xf0\x9f\x98", R"(\ufffd\ufffd\ufffd)"},
  };
  for (const Case& c : cases) EXPECT_EQ(nameText(c.text), c.written) << c.text;
}

TEST(WriteProductJSON, WritesPricesInShortestForm) {
  struct Case {
    double price;
    const char* written;
  };
  // The fewest digits that read back to the same double. Plain notation holds from 1e-6 up to but
  // not including 1e21, so 1e20 is written out in full and 1e21 is not; the nextafter cases stand
  // directly on the other side of each limit. Exponents carry a sign and no padding, as in 1e-7,
  // and negative zero keeps its minus.
  const Case cases[] = {
      {100, "100"},
      {12.5, "12.5"},
      {0.5, "0.5"},
      {-12.5, "-12.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},  // the largest double below 1e21
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-7, "1e-7"},
      {2.5e-10, "2.5e-10"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},  // the largest double below 1e-6
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-std::numeric_limits<double>::min(), "-2.2250738585072014e-308"},
      {0.0, "0"},
      {-0.0, "-0"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const Case& c : cases) EXPECT_EQ(priceText(c.price), c.written) << c.written;
}

TEST(WriteProductJSON, StockOverTheWholeRange) {
  for (const auto& [stock, written] :
       {std::pair<std::int64_t, const char*>{0, "0"},
        {-1, "-1"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"}}) {
    Product product;
    product.stock = stock;
    const std::string json = write(product);
    // Stock is the last member, so the rest of the text is the number and the closing brace.
    // Comparing both shows that nothing follows the digits.
    EXPECT_EQ(json.substr(json.find("\"stock\":") + 8), std::string(written) + "}");
  }
}

TEST(WriteProductJSON, NonFinitePriceFailsTheWholeEncoding) {
  for (const double price :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    Product product;
    product.price = price;
    std::string out;
    EXPECT_FALSE(appendJSON(out, product)) << price;
    // One bad product fails the list even though the one before it is fine. The text in out after
    // a failure is not checked and should not be used.
    EXPECT_FALSE(appendJSON(out, ProductList{{Product{}, product}})) << price;
    // Written as the products arrive, the list fails as a whole, whatever came before or after.
    ListWriter writer;
    EXPECT_TRUE(writer.add(Product{}));
    EXPECT_FALSE(writer.add(product)) << price;
    // The failure sticks: a valid product added after the bad one is refused too, so a caller may
    // test either add or finish.
    EXPECT_FALSE(writer.add(Product{}));
    EXPECT_FALSE(std::move(writer).finish().has_value()) << price;
  }
}

TEST(WriteListJSON, NullForNoListAndArraysOtherwise) {
  std::string none;
  // A ProductList without a vector is "no list" and gives null; the case below holds an empty
  // vector and gives []. The two must not be merged.
  ASSERT_TRUE(appendJSON(none, ProductList{}));
  EXPECT_EQ(none, "null");

  std::string empty;
  ASSERT_TRUE(appendJSON(empty, ProductList{std::vector<Product>{}}));
  EXPECT_EQ(empty, "[]");

  Product second;
  second.name = "b";
  std::string two;
  ASSERT_TRUE(appendJSON(two, ProductList{{Product{}, second}}));
  EXPECT_EQ(two, "[" + write(Product{}) + "," + write(second) + "]");
}

// The text of a list written as blocks, joined.
std::optional<std::string> joined(const std::optional<TextBlocks>& blocks) {
  // Passes a failed list on as nullopt, so it can't be mistaken for a list with empty text.
  if (!blocks) return std::nullopt;
  std::string whole;
  for (const std::string& block : *blocks) whole.append(block);
  return whole;
}

TEST(WriteListJSON, WrittenAsProductsArriveItIsTheSameText) {
  // The writer cannot tell an empty list from no list, so without any product it gives null, never
  // [].
  EXPECT_EQ(joined(ListWriter().finish()), "null");  // no product arrived
  Product second;
  second.name = "b<\u00e9>";
  second.price = 318.82;
  // One product needs no comma, two need one and five need several, which covers the separators.
  for (const std::size_t count : {1, 2, 5}) {
    std::vector<Product> products;
    ListWriter writer;
    for (std::size_t i = 0; i < count; ++i) {
      products.push_back(i % 2 ? second : Product{});
      ASSERT_TRUE(writer.add(products.back()));
    }
    std::string whole;
    ASSERT_TRUE(appendJSON(whole, ProductList{products}));
    // Must come before finish, which consumes the writer and adds the closing bracket. The size
    // counts the opening bracket and the commas.
    EXPECT_EQ(writer.size(), whole.size() - 1) << count;  // all but the closing bracket
    EXPECT_EQ(joined(std::move(writer).finish()), whole) << count;
  }
}

// A long list is written in blocks of about kTextBlockBytes: no product straddles two, a
// product larger than a block starts a block of its own, and escapes that outgrow the estimate
// still give the same text.
TEST(WriteListJSON, LongListsAreBlocksOfTheSameText) {
  struct Case {
    const char* name;
    std::size_t products;
    std::string description;
  };
  const Case cases[] = {
      {"many small", 40000, std::string(60, 'd')},
      {"larger than a block", 3, std::string(kTextBlockBytes + 1000, 'x')},
      {"escapes outgrow the estimate", 12, std::string(200000, '<')},
  };
  for (const Case& c : cases) {
    std::vector<Product> products;
    ListWriter writer;
    for (std::size_t i = 0; i < c.products; ++i) {
      Product product;
      product.name = "p" + std::to_string(i);
      product.description = c.description;
      product.stock = static_cast<std::int64_t>(i);
      ASSERT_TRUE(writer.add(product)) << c.name;
      // Moved only after the writer has taken its text, since the move empties the description.
      products.push_back(std::move(product));
    }
    std::string whole;
    ASSERT_TRUE(appendJSON(whole, ProductList{products}));
    const std::optional<TextBlocks> blocks = std::move(writer).finish();
    ASSERT_TRUE(blocks.has_value()) << c.name;
    EXPECT_GT(blocks->size(), 1u) << c.name;
    EXPECT_EQ(joined(blocks), whole) << c.name;
    // Each block ends where a product ends, and none goes on past kTextBlockBytes with a
    // further product: only a block's last product may take it beyond.
    for (std::size_t i = 0; i < blocks->size(); ++i) {
      const std::string& block = (*blocks)[i];
      // The last block is left out because it ends with the list's closing bracket. A block that
      // ends in a brace also means that the comma goes to the start of the next one.
      if (i + 1 < blocks->size()) EXPECT_EQ(block.back(), '}') << c.name << " block " << i;
      // Finds where the block's last product begins. The descriptions never contain {"id", so the
      // match is a real start, and a block with none would give npos and fail.
      EXPECT_LE(block.rfind("{\"id\""), kTextBlockBytes) << c.name << " block " << i;
    }
  }
}

}  // namespace
}  // namespace products
