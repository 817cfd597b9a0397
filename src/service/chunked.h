// Decoder of the chunked transfer coding of request bodies. It is fed whatever bytes the
// connection has buffered and stops exactly after the last chunk's trailer section, so the
// bytes after it belong to the next request on the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace service {

class ChunkedDecoder {
 public:
  enum class Status { NeedMore, Done, Malformed };

  // Decodes from `input`, appending body bytes to `out` (or only counting them when `out` is
  // nullptr). `consumed` is set to the number of input bytes used; once Done or Malformed is
  // given, later calls give the same status and consume nothing.
  Status decode(std::string_view input, std::size_t& consumed, std::string* out);

  // Stops decoding right after a size line whose chunk would take the body past `bytes`, so
  // that the refusal of an oversized body never depends on how many of its bytes arrived.
  void stopBeyond(std::uint64_t bytes) { stopBeyond_ = bytes; }

  // Body bytes decoded so far.
  std::uint64_t bodyBytes() const { return bodyBytes_; }
  // Body bytes decoded so far plus what the chunk being read announces, once its size line
  // has ended well formed: so an oversized chunk is known before any of its data arrives,
  // and a line that turns out malformed is refused as malformed however its bytes arrive.
  std::uint64_t announcedBytes() const {
    return bodyBytes_ + (state_ == State::Data ? chunkSize_ : 0);
  }

 private:
  enum class State {
    Size,
    Extension,
    SizeLF,
    Data,
    DataCR,
    DataLF,
    Trailer,
    TrailerLF,
    Done,
    Malformed
  };

  State state_ = State::Size;
  std::uint64_t chunkSize_ = 0;
  std::uint64_t bodyBytes_ = 0;
  std::uint64_t stopBeyond_ = UINT64_MAX;
  std::size_t sizeDigits_ = 0;
  std::size_t lineLength_ = 0;
  bool extensionSeen_ = false;
};

}  // namespace service
