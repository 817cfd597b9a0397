// Decisions of the head parser, one row each: what is refused, with which answer, and what
// is accepted.
#include "service/request_head.h"
#include "service/own_answers.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "refusal_answers.h"

namespace service {
namespace {

// A row pairs a whole head, closing empty line included, with the one Refusal that
// parseRequestHead must return for it; Refusal::None means the head is accepted. For a head with
// several faults the row names the one judged first, so such rows also pin the order of the
// parser's checks.
struct HeadCase {
  const char* name;
  std::string head;
  Refusal expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HeadCase. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class HeadDecision : public ::testing::TestWithParam<HeadCase> {};

// Only the returned decision is compared. What the parser stores in RequestHead is checked by the
// tests after the table, and there only for accepted heads.
TEST_P(HeadDecision, IsDecidedAsATableRow) {
  RequestHead parsed;
  EXPECT_EQ(parseRequestHead(GetParam().head, parsed), GetParam().expected);
}

// Ends in its own line break, so a row adds either more fields or the single "\r\n" that forms the
// closing empty line.
const std::string kHost = "Host: example\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, HeadDecision,
    ::testing::Values(
        HeadCase{"plain_get", "GET /create HTTP/1.1\r\n" + kHost + "\r\n", Refusal::None},
        // A line feed alone ends a line (allowed by the standard; common among clients).
        HeadCase{"lf_only_lines", "GET / HTTP/1.1\nHost: a\n\n", Refusal::None},
        // Empty lines before the request line are skipped.
        HeadCase{"leading_empty_lines", "\r\n\r\nGET / HTTP/1.1\r\n" + kHost + "\r\n",
                 Refusal::None},
        HeadCase{"lower_case_method_kept", "options /create HTTP/1.1\r\n" + kHost + "\r\n",
                 Refusal::None},
        HeadCase{"any_token_method", "PURGE! / HTTP/1.1\r\n" + kHost + "\r\n", Refusal::None},
        HeadCase{"method_not_a_token", "GE(T / HTTP/1.1\r\n" + kHost + "\r\n", Refusal::BadRequest},
        HeadCase{"double_space", "GET  / HTTP/1.1\r\n" + kHost + "\r\n", Refusal::BadRequest},
        HeadCase{"missing_version", "GET /\r\n" + kHost + "\r\n", Refusal::BadRequest},
        HeadCase{"lower_case_version", "GET / http/1.1\r\n" + kHost + "\r\n", Refusal::BadRequest},
        // One digit each side: "1.10" is malformed, not some later 1.x.
        HeadCase{"two_digit_minor", "GET / HTTP/1.10\r\n" + kHost + "\r\n", Refusal::BadRequest},
        HeadCase{"http_1_2_is_1_x", "GET / HTTP/1.2\r\n" + kHost + "\r\n", Refusal::None},
        HeadCase{"http_2", "GET / HTTP/2.0\r\n" + kHost + "\r\n", Refusal::UnsupportedVersion},
        HeadCase{"http_0_9", "GET / HTTP/0.9\r\n\r\n", Refusal::UnsupportedVersion},
        // The version is judged before the fields: a 2.x head is not read as 1.x fields.
        HeadCase{"version_before_fields", "GET / HTTP/3.0\r\nno colon\r\n\r\n",
                 Refusal::UnsupportedVersion},
        HeadCase{"connection_preface", "PRI * HTTP/2.0\r\n\r\n", Refusal::None},
        HeadCase{"target_not_a_path", "GET create HTTP/1.1\r\n" + kHost + "\r\n",
                 Refusal::BadRequest},
        HeadCase{"absolute_form", "GET http://h/create?a=b HTTP/1.1\r\n" + kHost + "\r\n",
                 Refusal::None},
        HeadCase{"connect_authority", "CONNECT example:443 HTTP/1.1\r\n" + kHost + "\r\n",
                 Refusal::None},
        HeadCase{"control_byte_in_target", std::string("GET /a\x01 HTTP/1.1\r\n") + kHost + "\r\n",
                 Refusal::BadRequest},
        HeadCase{"broken_escape_in_path", "GET /%zz HTTP/1.1\r\n" + kHost + "\r\n",
                 Refusal::BadRequest},
        HeadCase{"broken_escape_in_query_is_the_handler's",
                 "GET /a?%zz HTTP/1.1\r\n" + kHost + "\r\n", Refusal::None},
        HeadCase{"missing_host_11", "GET / HTTP/1.1\r\n\r\n", Refusal::MissingHost},
        HeadCase{"missing_host_10", "GET / HTTP/1.0\r\n\r\n", Refusal::None},
        HeadCase{"missing_host_connect", "CONNECT /create HTTP/1.1\r\n\r\n", Refusal::None},
        HeadCase{"empty_host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", Refusal::None},
        HeadCase{"host_with_port_and_ipv6", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n",
                 Refusal::None},
        HeadCase{"malformed_host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", Refusal::MalformedHost},
        // Two Host fields leave the intended host ambiguous.
        HeadCase{"repeated_host", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n",
                 Refusal::BadRequest},
        HeadCase{"line_without_colon", "GET / HTTP/1.1\r\n" + kHost + "Nothing\r\n\r\n",
                 Refusal::BadRequest},
        // Folded lines are refused rather than joined.
        HeadCase{"obs_fold", "GET / HTTP/1.1\r\n" + kHost + "X-A: 1\r\n  2\r\n\r\n",
                 Refusal::BadRequest},
        HeadCase{"space_before_colon", "GET / HTTP/1.1\r\n" + kHost + "X-A : 1\r\n\r\n",
                 Refusal::InvalidHeaderName},
        HeadCase{"empty_name", "GET / HTTP/1.1\r\n" + kHost + ": 1\r\n\r\n",
                 Refusal::InvalidHeaderName},
        HeadCase{"name_with_slash", "GET / HTTP/1.1\r\n" + kHost + "X/A: 1\r\n\r\n",
                 Refusal::InvalidHeaderName},
        HeadCase{"control_byte_in_value",
                 std::string("GET / HTTP/1.1\r\n") + kHost + "X-A: 1\x01\r\n\r\n",
                 Refusal::InvalidHeaderValue},
        HeadCase{"bare_cr_in_value", "GET / HTTP/1.1\r\n" + kHost + "X-A: 1\r2\r\n\r\n",
                 Refusal::InvalidHeaderValue},
        HeadCase{"tab_and_high_bytes_in_value",
                 "GET / HTTP/1.1\r\n" + kHost + "X-A: a\tb\xc3\xa9\r\n\r\n", Refusal::None},
        // The first faulty line decides, and line faults come before Host.
        HeadCase{"first_fault_wins", "GET / HTTP/1.1\r\nX/A: 1\r\nbad\r\n\r\n",
                 Refusal::InvalidHeaderName},
        HeadCase{"chunked", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: Chunked\r\n\r\n",
                 Refusal::None},
        HeadCase{"gzip_chunked",
                 "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: gzip, chunked\r\n\r\n",
                 Refusal::UnsupportedTransferEncoding},
        // "identity" is no longer a transfer coding.
        HeadCase{"identity", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: identity\r\n\r\n",
                 Refusal::UnsupportedTransferEncoding},
        HeadCase{"chunked_twice",
                 "POST / HTTP/1.1\r\n" + kHost +
                     "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
                 Refusal::UnsupportedTransferEncoding},
        // Both framings at once is the request smuggling pattern.
        HeadCase{"chunked_with_length",
                 "POST / HTTP/1.1\r\n" + kHost +
                     "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
                 Refusal::BadRequest},
        // An HTTP/1.0 message with a transfer coding has faulty framing.
        HeadCase{"chunked_in_http_1_0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
                 Refusal::BadRequest},
        HeadCase{"host_before_transfer_coding",
                 "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", Refusal::MissingHost},
        HeadCase{"length", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 12\r\n\r\n",
                 Refusal::None},
        HeadCase{
            "same_length_twice",
            "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 3\r\nContent-Length: 3, 3\r\n\r\n",
            Refusal::None},
        HeadCase{"different_lengths",
                 "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 3\r\nContent-Length: 4\r\n\r\n",
                 Refusal::BadRequest},
        HeadCase{"signed_length", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: +3\r\n\r\n",
                 Refusal::BadRequest},
        HeadCase{"empty_length", "POST / HTTP/1.1\r\n" + kHost + "Content-Length:\r\n\r\n",
                 Refusal::BadRequest},
        HeadCase{"huge_length",
                 "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 99999999999999999999\r\n\r\n",
                 Refusal::BadRequest},
        HeadCase{"expect_continue", "POST / HTTP/1.1\r\n" + kHost + "Expect: 100-Continue\r\n\r\n",
                 Refusal::None},
        HeadCase{"expect_other", "POST / HTTP/1.1\r\n" + kHost + "Expect: 200-ok\r\n\r\n",
                 Refusal::ExpectationFailed},
        HeadCase{"expect_other_in_http_1_0", "POST / HTTP/1.0\r\nExpect: nothing\r\n\r\n",
                 Refusal::ExpectationFailed},
        HeadCase{"empty_expect_is_no_expectation",
                 "POST / HTTP/1.1\r\n" + kHost + "Expect:\r\n\r\n", Refusal::None},
        // Expect is judged last: a framing fault wins.
        HeadCase{"framing_before_expect",
                 "POST / HTTP/1.1\r\n" + kHost + "Expect: x\r\nContent-Length: -1\r\n\r\n",
                 Refusal::BadRequest}),
    [](const ::testing::TestParamInfo<HeadCase>& info) {
      std::string name = info.param.name;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST(RequestHead, KeepsMethodTargetAndSplitsQuery) {
  RequestHead parsed;
  ASSERT_EQ(parseRequestHead("options /%63reate?collection=a%20b&x HTTP/1.0\r\nX-A:  v  \r\n\r\n",
                             parsed),
            Refusal::None);
  EXPECT_EQ(parsed.method, "options");
  EXPECT_EQ(parsed.target, "/%63reate?collection=a%20b&x");
  EXPECT_EQ(parsed.path, "/%63reate");
  EXPECT_EQ(parsed.rawQuery, "collection=a%20b&x");
  EXPECT_EQ(parsed.versionMinor, 0);
  ASSERT_TRUE(parsed.headers.get("x-a").has_value());
  EXPECT_EQ(*parsed.headers.get("x-a"), "v");

  ASSERT_EQ(parseRequestHead("GET http://h:1/get?id=1 HTTP/1.1\r\nHost: h\r\n\r\n", parsed),
            Refusal::None);
  EXPECT_EQ(parsed.path, "/get");
  EXPECT_EQ(parsed.rawQuery, "id=1");
}

struct FieldsCase {
  const char* name;
  std::string lines;  // the field lines of a GET head, its empty line added
  std::vector<std::pair<std::string, std::string>> fields;
};

void PrintTo(const FieldsCase& c, std::ostream* os) { *os << c.name; }

class HeadFields : public ::testing::TestWithParam<FieldsCase> {};

std::vector<std::pair<std::string, std::string>> fieldsOf(const RequestHeaders& headers) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [name, value] : headers) fields.emplace_back(name, value);
  return fields;
}

// Every field is kept, in order, its name as sent and its value without surrounding blanks.
TEST_P(HeadFields, AreKeptInOrderAsSent) {
  RequestHead parsed;
  ASSERT_EQ(parseRequestHead("GET / HTTP/1.0\r\n" + GetParam().lines + "\r\n", parsed),
            Refusal::None);
  EXPECT_EQ(fieldsOf(parsed.headers), GetParam().fields);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeadFields,
    ::testing::Values(
        FieldsCase{"none", "", {}},
        FieldsCase{
            "blanks_trimmed", "X-A: \t v 1 \t\r\nx-b:v2\r\n", {{"X-A", "v 1"}, {"x-b", "v2"}}},
        FieldsCase{"line_feed_endings", "A: 1\nB: 2\r\n", {{"A", "1"}, {"B", "2"}}},
        FieldsCase{"empty_values", "A:\r\nB:   \r\nC: c\r\n", {{"A", ""}, {"B", ""}, {"C", "c"}}},
        FieldsCase{
            "colons_in_value", "Host: h:80\r\nX: a::b:\r\n", {{"Host", "h:80"}, {"X", "a::b:"}}},
        FieldsCase{"duplicates_all_kept",
                   "A: 1\r\na: 2\r\nB: 3\r\nA: 4\r\n",
                   {{"A", "1"}, {"a", "2"}, {"B", "3"}, {"A", "4"}}},
        FieldsCase{"tab_and_high_bytes", "X: a\tb\xc3\xa9\r\n", {{"X", "a\tb\xc3\xa9"}}}),
    [](const ::testing::TestParamInfo<FieldsCase>& info) { return std::string(info.param.name); });

TEST(HeadFields, LookedUpByNameInAnyCaseFirstValueWins) {
  RequestHead parsed;
  ASSERT_EQ(parseRequestHead(
                "GET / HTTP/1.1\r\nhost: h\r\nX-Twice: first\r\nEmpty:\r\nx-twice: second\r\n\r\n",
                parsed),
            Refusal::None);
  EXPECT_EQ(parsed.headers.get("HOST"), std::optional<std::string_view>("h"));
  EXPECT_EQ(parsed.headers.get("x-TWICE"), std::optional<std::string_view>("first"));
  // Present with an empty value is not absent.
  EXPECT_EQ(parsed.headers.get("empty"), std::optional<std::string_view>(""));
  EXPECT_TRUE(parsed.headers.has("Empty"));
  EXPECT_EQ(parsed.headers.get("X-Twic"), std::nullopt);
  EXPECT_EQ(parsed.headers.get("X-Twice2"), std::nullopt);
  EXPECT_FALSE(parsed.headers.has("Missing"));
}

// A head of the largest size, of hundreds of thousands of tiny fields or of one long one, or
// mostly blanks: the parsed fields hold no more than the head's bytes.
TEST(HeadFields, HoldAtMostTheBytesOfTheHead) {
  const std::string start = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n";
  const std::size_t room = (1u << 20) - start.size() - 2;
  struct Shape {
    const char* name;
    std::string fields;
    std::size_t count;
    std::string firstValue;  // of the first field "a"
  };
  std::string tiny;
  for (std::size_t i = 0; i < room / 3; ++i) tiny.append("a:\n");
  const Shape shapes[] = {
      {"tiny_fields", tiny, 2 + room / 3, ""},
      {"one_field", "a:" + std::string(room - 3, 'x') + "\n", 3, std::string(room - 3, 'x')},
      {"blanks", "a:" + std::string(room - 4, ' ') + "b\n", 3, "b"},
  };
  for (const Shape& shape : shapes) {
    const std::string head = start + shape.fields + "\r\n";
    ASSERT_LE(head.size(), 1u << 20) << shape.name;
    RequestHead parsed;
    ASSERT_EQ(parseRequestHead(head, parsed), Refusal::None) << shape.name;
    EXPECT_EQ(parsed.contentLength, 5u) << shape.name;
    EXPECT_EQ(static_cast<std::size_t>(std::distance(parsed.headers.begin(), parsed.headers.end())),
              shape.count)
        << shape.name;
    EXPECT_LE(parsed.headers.bytesHeld(), head.size()) << shape.name;
    EXPECT_EQ(parsed.headers.get("A"), std::optional<std::string_view>(shape.firstValue))
        << shape.name;
  }
}

TEST(RequestHead, FramingAndConnectionOptions) {
  RequestHead parsed;
  ASSERT_EQ(parseRequestHead("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 007\r\nConnection: "
                             "Keep-Alive, close\r\nExpect: 100-continue\r\n\r\n",
                             parsed),
            Refusal::None);
  EXPECT_EQ(parsed.framing, BodyFraming::Length);
  EXPECT_EQ(parsed.contentLength, 7u);
  EXPECT_TRUE(parsed.closeRequested);
  EXPECT_TRUE(parsed.keepAliveRequested);
  EXPECT_TRUE(parsed.expectContinue);
  ASSERT_EQ(parseRequestHead("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", parsed),
            Refusal::None);
  EXPECT_EQ(parsed.framing, BodyFraming::None);
}

TEST(HeadEnd, FoundAcrossReadsWithAnyLineEnding) {
  // An empty line comes first and must not count as the end, the Host line ends in a bare line
  // feed, and the closing empty line in "\r\n". The head takes 2 + 16 + 8 + 2 = 28 bytes; the 4
  // bytes of "next" belong to whatever follows.
  const std::string head = "\r\nGET / HTTP/1.1\r\nHost: a\n\r\nnext";
  const std::size_t end = head.size() - 4;
  // Fed one byte more at a time, the end is found exactly when its last byte arrives.
  HeadScan scan;
  // The view starts at the first byte on each call and only grows at its end, while scan carries
  // the progress from one call to the next. The result counts from the start of the view, not from
  // where the last call stopped.
  for (std::size_t available = 0; available <= head.size(); ++available) {
    const std::size_t found = findHeadEnd(std::string_view(head).substr(0, available), scan);
    if (available < end) {
      // 0 means that the end has not arrived yet. It cannot be mistaken for a position, since a
      // complete head is longer than that.
      ASSERT_EQ(found, 0u) << available;
    } else {
      ASSERT_EQ(found, end) << available;
      break;
    }
  }
  // A new scan is needed for a new buffer, as the used one still describes the bytes of the head
  // above.
  HeadScan fresh;
  EXPECT_EQ(findHeadEnd("\r\n\r\n\n", fresh), 0u);  // empty lines alone end nothing
}

// The plain test further down uses the same suite name without this fixture. The two do not mix,
// because the parameterized tests are registered under the prefix "Table/".
class RefusalAnswer : public ::testing::TestWithParam<RefusalCase> {};

// The answer is built from the row's refusal, not from the parser's result. A head that is judged
// wrongly thus fails the first check alone, and wrong bytes fail the second alone, which tells the
// two causes apart.
TEST_P(RefusalAnswer, IsDrawnByItsHeadAndWrittenByteForByte) {
  RequestHead parsed;
  EXPECT_EQ(parseRequestHead(GetParam().request, parsed), GetParam().refusal);
  EXPECT_EQ(refusalAnswer(GetParam().refusal), GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusalAnswer, ::testing::ValuesIn(kRefusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(RefusalAnswer, HeadTooLargeIsByteExact) {
  EXPECT_EQ(refusalAnswer(Refusal::HeadTooLarge), kHeadTooLargeAnswer);
}

}  // namespace
}  // namespace service
