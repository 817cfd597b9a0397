// The request head: finding where it ends in the bytes read from a connection, parsing it, and
// the refusals the server layer answers itself when a head cannot be served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/http.h"

namespace service {

// Request line and header fields may take 1,048,576 bytes; the reader stops after this many
// bytes read (4,096 bytes of slack), and a head that has not ended by then is refused.
constexpr std::size_t kHeadReadLimit = (1u << 20) + 4096;

// Progress of a scan for the end of a head, so that a scan resumes where the last one stopped
// when more bytes arrive.
struct HeadScan {
  std::size_t scanFrom = 0;
  bool requestLineSeen = false;
};

// Where the head ends in `buffered`: the number of bytes up to and including the empty line
// that closes it, or 0 while it has not ended (then `scan` remembers the progress; it is reset
// once an end is found).
std::size_t findHeadEnd(std::string_view buffered, HeadScan& scan);

enum class Refusal {
  None,
  HeadTooLarge,                 // 431
  BadRequest,                   // 400 "400 Bad Request"
  MissingHost,                  // 400 "missing required Host header"
  MalformedHost,                // 400 "malformed Host header"
  InvalidHeaderName,            // 400 "invalid header name"
  InvalidHeaderValue,           // 400 "invalid header value"
  UnsupportedVersion,           // 505 "unsupported protocol version"
  UnsupportedTransferEncoding,  // 501
  ExpectationFailed,            // 417, answered like an ordinary response
};

enum class BodyFraming { None, Length, Chunked };

struct RequestHead {
  std::string method;
  std::string target;
  std::string path;
  std::string rawQuery;
  int versionMajor = 1;
  int versionMinor = 1;
  RequestHeaders headers;
  BodyFraming framing = BodyFraming::None;
  std::uint64_t contentLength = 0;
  bool expectContinue = false;      // "Expect: 100-continue"
  bool closeRequested = false;      // "Connection: close"
  bool keepAliveRequested = false;  // "Connection: keep-alive"
};

// Parses one complete head (as delimited by findHeadEnd). Refusal::None means `out` holds a
// request to serve; any other value names the answer, checked in this order: request line,
// protocol version, each header line in turn, Host, transfer coding, Content-Length, Expect.
Refusal parseRequestHead(std::string_view head, RequestHead& out);

// Token characters of field names and methods.
bool isTokenChar(unsigned char c);

}  // namespace service
