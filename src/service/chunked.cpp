// The chunked coding: chunk-size in hexadecimal, optional extensions (ignored), CRLF, the
// data, CRLF; a last chunk of size 0, then trailer fields (discarded) up to an empty line.
// Every line must end in CRLF here: unlike the head, a body framed loosely is where servers
// and proxies start to disagree about where a request ends.
#include "service/chunked.h"

#include <algorithm>

#include "core/text.h"

namespace service {
namespace {

// Longest chunk-size line (digits and extensions) and trailer line accepted.
constexpr std::size_t kMaxLineLength = 4096;
// 15 hexadecimal digits keep a chunk size, and the sum of all sizes, far from overflow.
constexpr std::size_t kMaxSizeDigits = 15;

bool isControlOtherThanTab(char c) {
  return c != '\t' && core::isControl(static_cast<unsigned char>(c));
}

}  // namespace

ChunkedDecoder::Status ChunkedDecoder::decode(std::string_view input, std::size_t& consumed,
                                              std::string* out) {
  std::size_t i = 0;
  auto fail = [&] {
    state_ = State::Malformed;
    consumed = i;
    return Status::Malformed;
  };
  while (i < input.size()) {
    const char c = input[i];
    switch (state_) {
      case State::Size: {
        const int digit = core::hexValue(c);
        if (digit >= 0) {
          if (++sizeDigits_ > kMaxSizeDigits) return fail();
          chunkSize_ = chunkSize_ * 16 + static_cast<std::uint64_t>(digit);
          ++lineLength_;
          ++i;
          break;
        }
        if (sizeDigits_ == 0) return fail();
        state_ = State::Extension;
        break;  // the same byte is looked at again as part of the line's rest
      }
      case State::Extension:
        // After the size: optional whitespace, then ";" and extensions, then CR.
        if (c == '\r') {
          state_ = State::SizeLF;
        } else if (c == ';') {
          extensionSeen_ = true;
        } else if ((c == ' ' || c == '\t') || (extensionSeen_ && !isControlOtherThanTab(c))) {
          // whitespace before ";", or a byte of an extension
        } else {
          return fail();
        }
        // The CR ends the line and is not part of it, as for trailer lines.
        if (c != '\r' && ++lineLength_ > kMaxLineLength) return fail();
        ++i;
        break;
      case State::SizeLF:
        if (c != '\n') return fail();
        ++i;
        lineLength_ = 0;
        sizeDigits_ = 0;
        extensionSeen_ = false;
        state_ = chunkSize_ == 0 ? State::Trailer : State::Data;
        if (bodyBytes_ + chunkSize_ > stopBeyond_) {
          consumed = i;
          return Status::NeedMore;
        }
        break;
      case State::Data: {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize_, input.size() - i));
        if (out != nullptr) out->append(input.data() + i, take);
        bodyBytes_ += take;
        chunkSize_ -= take;
        i += take;
        if (chunkSize_ == 0) state_ = State::DataCR;
        break;
      }
      case State::DataCR:
        if (c != '\r') return fail();
        ++i;
        state_ = State::DataLF;
        break;
      case State::DataLF:
        if (c != '\n') return fail();
        ++i;
        state_ = State::Size;
        break;
      case State::Trailer:
        // Trailer fields are read and dropped; an empty line ends the body.
        if (c == '\r') {
          state_ = State::TrailerLF;
        } else if (isControlOtherThanTab(c) || ++lineLength_ > kMaxLineLength) {
          return fail();
        }
        ++i;
        break;
      case State::TrailerLF:
        if (c != '\n') return fail();
        ++i;
        if (lineLength_ == 0) {
          state_ = State::Done;
          consumed = i;
          return Status::Done;
        }
        lineLength_ = 0;
        state_ = State::Trailer;
        break;
      case State::Done:
        consumed = 0;
        return Status::Done;
      case State::Malformed:
        consumed = 0;
        return Status::Malformed;
    }
  }
  consumed = i;
  if (state_ == State::Done) return Status::Done;
  if (state_ == State::Malformed) return Status::Malformed;
  return Status::NeedMore;
}

}  // namespace service
