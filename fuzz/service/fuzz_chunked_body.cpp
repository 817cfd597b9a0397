// Chunked bodies from arbitrary bytes: decoding in two pieces gives the same status, body and
// consumed count as decoding at once, and never reads past its input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/chunked.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t split = data[0] % size;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  service::ChunkedDecoder whole;
  std::string body;
  std::size_t consumed = 0;
  const auto status = whole.decode(bytes, consumed, &body);
  if (consumed > bytes.size() || body.size() != whole.bodyBytes()) __builtin_trap();

  service::ChunkedDecoder pieces;
  std::string bodyInPieces;
  std::size_t first = 0;
  auto statusInPieces = pieces.decode(bytes.substr(0, split), first, &bodyInPieces);
  std::size_t second = 0;
  if (statusInPieces == service::ChunkedDecoder::Status::NeedMore) {
    statusInPieces = pieces.decode(bytes.substr(first), second, &bodyInPieces);
  }
  if (statusInPieces != status) __builtin_trap();
  if (status == service::ChunkedDecoder::Status::Done &&
      (bodyInPieces != body || first + second != consumed)) {
    __builtin_trap();
  }
  return 0;
}
