// The chunked decoder: each body decoded whole and cut at every byte, discarding that counts
// without keeping, and an oversized chunk refused as soon as its size line ends.
#include "service/chunked.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace service {
namespace {

struct ChunkedCase {
  const char* name;
  std::string input;
  ChunkedDecoder::Status status;
  std::string body;      // decoded body when Done
  std::size_t consumed;  // input used when Done
};

void PrintTo(const ChunkedCase& c, std::ostream* os) { *os << c.name; }

class ChunkedBody : public ::testing::TestWithParam<ChunkedCase> {};

// Every case is decoded twice: all at once, and one byte at a time, as slow clients send.
TEST_P(ChunkedBody, DecodesTheSameWhateverTheSplit) {
  const ChunkedCase& c = GetParam();
  {
    ChunkedDecoder decoder;
    std::string body;
    std::size_t consumed = 0;
    EXPECT_EQ(decoder.decode(c.input, consumed, &body), c.status);
    if (c.status == ChunkedDecoder::Status::Done) {
      EXPECT_EQ(body, c.body);
      EXPECT_EQ(consumed, c.consumed);
      EXPECT_EQ(decoder.bodyBytes(), c.body.size());
    }
  }
  ChunkedDecoder decoder;
  std::string body;
  ChunkedDecoder::Status status = ChunkedDecoder::Status::NeedMore;
  std::size_t used = 0;
  for (std::size_t i = 0; i < c.input.size() && status == ChunkedDecoder::Status::NeedMore; ++i) {
    std::size_t consumed = 0;
    status = decoder.decode(std::string_view(c.input).substr(i, 1), consumed, &body);
    used += consumed;
  }
  EXPECT_EQ(status, c.status);
  if (c.status == ChunkedDecoder::Status::Done) {
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(used, c.consumed);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChunkedBody,
    ::testing::Values(
        ChunkedCase{"two_chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
                    ChunkedDecoder::Status::Done, "hello world", 26},
        ChunkedCase{"stops_before_next_request", "1\r\na\r\n0\r\n\r\nGET /",
                    ChunkedDecoder::Status::Done, "a", 11},
        ChunkedCase{"hex_upper_and_lower", "A\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n",
                    ChunkedDecoder::Status::Done, "01234567890123456789", 35},
        ChunkedCase{"extensions_ignored", "3 ;name=\"v\"\r\nabc\r\n0;last\r\n\r\n",
                    ChunkedDecoder::Status::Done, "abc", 28},
        ChunkedCase{"trailers_dropped", "3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n",
                    ChunkedDecoder::Status::Done, "abc", 23},
        ChunkedCase{"empty_body", "0\r\n\r\n", ChunkedDecoder::Status::Done, "", 5},
        ChunkedCase{"unfinished", "5\r\nhel", ChunkedDecoder::Status::NeedMore, "", 0},
        ChunkedCase{"no_last_chunk_yet", "1\r\na\r\n0\r\n", ChunkedDecoder::Status::NeedMore, "",
                    0},
        ChunkedCase{"no_size", "\r\nabc\r\n", ChunkedDecoder::Status::Malformed, "", 0},
        ChunkedCase{"negative_size", "-1\r\n", ChunkedDecoder::Status::Malformed, "", 0},
        ChunkedCase{"size_overflow", "1000000000000000\r\n", ChunkedDecoder::Status::Malformed, "",
                    0},
        // Body framing accepts CRLF only: loose framing is where parsers disagree.
        ChunkedCase{"lf_only_after_size", "3\nabc\r\n0\r\n\r\n", ChunkedDecoder::Status::Malformed,
                    "", 0},
        ChunkedCase{"data_longer_than_size", "3\r\nabcd\r\n0\r\n\r\n",
                    ChunkedDecoder::Status::Malformed, "", 0},
        ChunkedCase{"lf_only_after_data", "3\r\nabc\n0\r\n\r\n", ChunkedDecoder::Status::Malformed,
                    "", 0},
        ChunkedCase{"control_byte_in_extension", std::string("3;a\x01\r\nabc\r\n0\r\n\r\n"),
                    ChunkedDecoder::Status::Malformed, "", 0},
        ChunkedCase{"junk_after_size", "3x\r\nabc\r\n0\r\n\r\n", ChunkedDecoder::Status::Malformed,
                    "", 0},
        // A size line (digits and extensions, CRLF not counted) and a trailer line may each be
        // 4096 bytes long, not one more.
        ChunkedCase{"size_line_at_limit", "1;" + std::string(4094, 'e') + "\r\na\r\n0\r\n\r\n",
                    ChunkedDecoder::Status::Done, "a", 4096 + 10},
        ChunkedCase{"size_line_over_limit", "1;" + std::string(4095, 'e') + "\r\na\r\n0\r\n\r\n",
                    ChunkedDecoder::Status::Malformed, "", 0},
        ChunkedCase{"last_size_line_over_limit", "0;" + std::string(4095, 'e') + "\r\n\r\n",
                    ChunkedDecoder::Status::Malformed, "", 0},
        ChunkedCase{"long_extension", "1;" + std::string(5000, 'e') + "\r\na\r\n0\r\n\r\n",
                    ChunkedDecoder::Status::Malformed, "", 0},
        ChunkedCase{"trailer_line_at_limit", "0\r\nX: " + std::string(4093, 't') + "\r\n\r\n",
                    ChunkedDecoder::Status::Done, "", 4096 + 7},
        ChunkedCase{"trailer_line_over_limit", "0\r\nX: " + std::string(4094, 't') + "\r\n\r\n",
                    ChunkedDecoder::Status::Malformed, "", 0},
        ChunkedCase{"fifteen_size_digits", "000000000000003\r\nabc\r\n0\r\n\r\n",
                    ChunkedDecoder::Status::Done, "abc", 27}),
    [](const ::testing::TestParamInfo<ChunkedCase>& info) { return std::string(info.param.name); });

TEST(ChunkedDecoder, CountsWithoutKeepingWhenDiscarding) {
  ChunkedDecoder decoder;
  std::size_t consumed = 0;
  EXPECT_EQ(decoder.decode("4\r\nabcd\r\n0\r\n\r\n", consumed, nullptr),
            ChunkedDecoder::Status::Done);
  EXPECT_EQ(decoder.bodyBytes(), 4u);
  // Finished decoders stay finished and take nothing more.
  EXPECT_EQ(decoder.decode("1\r\na\r\n", consumed, nullptr), ChunkedDecoder::Status::Done);
  EXPECT_EQ(consumed, 0u);
}

// An oversized chunk is known only once its size line has ended well formed, and decoding
// stops there: whether the body is refused as too large or as malformed never depends on where
// the stream was cut (found by the protocol loop's fuzz target: "6abc", a CR and a stray byte).
TEST(ChunkedDecoder, OversizedChunkIsKnownAtTheEndOfItsSizeLine) {
  struct Feed {
    std::vector<std::string> pieces;
    ChunkedDecoder::Status last;
    bool overTheLimit;
  };
  const std::string data(0x6abc, 'd');
  for (const Feed& feed : {
           Feed{{"6abc\r\xff"}, ChunkedDecoder::Status::Malformed, false},
           Feed{{"6abc", "\r\xff"}, ChunkedDecoder::Status::Malformed, false},
           Feed{{"6abc\r\n" + data + "\r\n0\r\n\r\n"}, ChunkedDecoder::Status::NeedMore, true},
           Feed{{"6ab", "c\r", "\n" + data}, ChunkedDecoder::Status::NeedMore, true},
           // A body of exactly the limit is decoded to its end, in one chunk or with the last.
           Feed{{"1000\r\n" + data.substr(0, 4096) + "\r\n0\r\n\r\n"},
                ChunkedDecoder::Status::Done,
                false},
           Feed{{"fff\r\n" + data.substr(0, 4095) + "\r\n", "1\r\nd\r\n0\r\n\r\n"},
                ChunkedDecoder::Status::Done,
                false},
           Feed{{"fff\r\n" + data.substr(0, 4095) + "\r\n", "2\r\ndd\r\n0\r\n\r\n"},
                ChunkedDecoder::Status::NeedMore,
                true},
       }) {
    ChunkedDecoder decoder;
    decoder.stopBeyond(4096);
    std::string body;
    ChunkedDecoder::Status status = ChunkedDecoder::Status::NeedMore;
    for (const std::string& piece : feed.pieces) {
      const std::size_t before = body.size();
      std::size_t consumed = 0;
      status = decoder.decode(piece, consumed, &body);
      if (decoder.announcedBytes() > 4096) {
        EXPECT_EQ(body.size(), before);  // stopped before any of the oversized chunk's data
        break;
      }
    }
    const std::string fed =
        feed.pieces.front().substr(0, 8) + " ... " + feed.pieces.back().substr(0, 8);
    EXPECT_EQ(status, feed.last) << fed;
    if (feed.last == ChunkedDecoder::Status::Done) {
      EXPECT_EQ(body.size(), 4096u) << fed;
      EXPECT_EQ(body.find_first_not_of('d'), std::string::npos) << fed;
    }
    EXPECT_EQ(decoder.announcedBytes() > 4096, feed.overTheLimit) << fed;
  }
}

}  // namespace
}  // namespace service
