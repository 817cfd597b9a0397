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

  // Body bytes decoded so far.
  std::uint64_t bodyBytes() const { return bodyBytes_; }
  // Body bytes decoded so far plus what the chunk being read announces (while its size is
  // still being read, the digits so far), so that an oversized chunk is known at once.
  std::uint64_t announcedBytes() const { return bodyBytes_ + chunkSize_; }

 private:
  enum class State { Size, Extension, SizeLF, Data, DataCR, DataLF, Trailer, TrailerLF, Done, Malformed };

  State state_ = State::Size;
  std::uint64_t chunkSize_ = 0;
  std::uint64_t bodyBytes_ = 0;
  std::size_t sizeDigits_ = 0;
  std::size_t lineLength_ = 0;
  bool extensionSeen_ = false;
};

}  // namespace service
