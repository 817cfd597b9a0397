// The query rules: which value of `collection` and `id` a request names, after decoding, and
// when a pair is dropped.
#include "products/request_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace products {
namespace {

struct QueryCase {
  const char* query;
  std::optional<std::string> collection;  // nullopt: the parameter counts as missing
};

void PrintTo(const QueryCase& c, std::ostream* os) { *os << '"' << c.query << '"'; }

class CollectionParameterTest : public testing::TestWithParam<QueryCase> {};

TEST_P(CollectionParameterTest, ReadsTheFirstDecodedValue) {
  const QueryCase& c = GetParam();
  EXPECT_EQ(collectionParameter(c.query), c.collection) << "query: " << c.query;
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Queries, CollectionParameterTest,
    testing::Values(
        QueryCase{"", std::nullopt}, QueryCase{"collection=items", "items"},
        QueryCase{"collection", std::nullopt},   // no '=': empty value
        QueryCase{"collection=", std::nullopt},  // empty first value counts as missing
        QueryCase{"collection=&collection=b", std::nullopt},
        QueryCase{"collection=a&collection=b", "a"},
        QueryCase{"&&collection=a&", "a"},  // empty pairs are skipped
        QueryCase{"x=1&collection=a&y", "a"},
        QueryCase{"Collection=items", std::nullopt},  // names are case-sensitive
        QueryCase{"collection=my+items", "my items"},
        QueryCase{"collection=my%20items", "my items"},
        QueryCase{"collection=%41%6a", "Aj"},  // escapes in either case
        QueryCase{"collection=a%2Bb%26c%3Dd", "a+b&c=d"},
        QueryCase{"collection=a=b", "a=b"},           // split at the first '=' only
        QueryCase{"coll%65ction=x", "x"},             // the name is decoded too
        QueryCase{"collection=%00x", "\0x"s},         // raw bytes, NUL included
        QueryCase{"collection=%ff%fe", "\xff\xfe"s},  // no UTF-8 check
        QueryCase{"collection=+a+", " a "},           // untrimmed
        // A pair holding ';' is dropped whole; ';' separates nothing.
        QueryCase{"collection=a;b", std::nullopt}, QueryCase{"collection=a;b&collection=c", "c"},
        QueryCase{"x=1;collection=a", std::nullopt},
        // A bad escape in name or value drops the pair; a later pair may then be the first.
        QueryCase{"collection=%zz", std::nullopt}, QueryCase{"collection=%", std::nullopt},
        QueryCase{"collection=a%", std::nullopt}, QueryCase{"collection=a%4", std::nullopt},
        QueryCase{"collection=%g1", std::nullopt}, QueryCase{"collection=%zz&collection=b", "b"},
        QueryCase{"coll%zzection=a&collection=b", "b"}, QueryCase{"collection=ok&x=%zz", "ok"}));

struct IdCase {
  const char* query;
  IdParameter result;
  const char* formatted;  // the identifier read, when Valid
};

void PrintTo(const IdCase& c, std::ostream* os) { *os << '"' << c.query << '"'; }

class IdParameterTest : public testing::TestWithParam<IdCase> {};

TEST_P(IdParameterTest, ValidatesAfterDecoding) {
  const IdCase& c = GetParam();
  ObjectId id;
  id.bytes.fill(0xAA);
  EXPECT_EQ(idParameter(c.query, id), c.result) << "query: " << c.query;
  if (c.result == IdParameter::Valid) {
    EXPECT_EQ(formatObjectId(id), c.formatted);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Queries, IdParameterTest,
    testing::Values(
        IdCase{"collection=a", IdParameter::Missing, nullptr},
        IdCase{"id=", IdParameter::Missing, nullptr},
        IdCase{"id=&id=0123456789abcdef01234567", IdParameter::Missing, nullptr},
        IdCase{"id=0123456789abcdef01234567", IdParameter::Valid, "0123456789abcdef01234567"},
        IdCase{"id=0123456789ABCDEF01234567", IdParameter::Valid, "0123456789abcdef01234567"},
        IdCase{"id=%30123456789abcdef01234567", IdParameter::Valid, "0123456789abcdef01234567"},
        IdCase{"id=000000000000000000000000", IdParameter::Valid, "000000000000000000000000"},
        IdCase{"id=0123456789abcdef0123456", IdParameter::Invalid, nullptr},    // 23
        IdCase{"id=0123456789abcdef012345678", IdParameter::Invalid, nullptr},  // 25
        IdCase{"id=0123456789abcdef0123456g", IdParameter::Invalid, nullptr},
        IdCase{"id=+0123456789abcdef01234567", IdParameter::Invalid, nullptr},
        IdCase{"id=0123456789abcdef01234567%20", IdParameter::Invalid, nullptr},
        IdCase{"id=0123456789abcdef0123456%00", IdParameter::Invalid, nullptr}));

TEST(QueryParameterTest, OtherNamesDoNotInterfere) {
  const char* query = "id=1&collection=c&id=2&extra=%7E";
  EXPECT_EQ(queryParameter(query, "id"), "1");
  EXPECT_EQ(queryParameter(query, "extra"), "~");
  EXPECT_EQ(queryParameter(query, "missing"), "");
}

}  // namespace
}  // namespace products
