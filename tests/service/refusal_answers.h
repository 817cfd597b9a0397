// The layer's refusals of a request head, byte for byte as a client receives them, each with a
// request that draws it. Written out in full: the answers are checked against these bytes, not
// against the code that builds them.
#pragma once

#include <string>

#include "service/own_answers.h"
#include "service/request_head.h"

namespace service {

struct RefusalCase {
  const char* name;
  Refusal refusal;
  std::string request;  // a whole head that draws the refusal
  std::string answer;
};

inline void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Drawn by the head's size alone, not by its contents.
inline const std::string kHeadTooLargeAnswer =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";

inline const RefusalCase kRefusalCases[] = {
    {"missing_host", Refusal::MissingHost, "GET / HTTP/1.1\r\n\r\n",
     "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
     "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host header"},
    {"unsupported_version", Refusal::UnsupportedVersion, "GET / HTTP/2.0\r\nHost: a\r\n\r\n",
     "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\nContent-Type: "
     "text/plain; charset=utf-8\r\nConnection: close\r\n\r\n505 HTTP Version Not Supported: "
     "unsupported protocol version"},
    {"unsupported_transfer_encoding", Refusal::UnsupportedTransferEncoding,
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
     "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
     "Connection: close\r\n\r\nUnsupported transfer encoding"},
    {"malformed_host", Refusal::MalformedHost, "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
     "HTTP/1.1 400 Bad Request: malformed Host header\r\nContent-Type: text/plain; "
     "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: malformed Host header"},
    {"invalid_header_name", Refusal::InvalidHeaderName,
     "GET / HTTP/1.1\r\nHost: a\r\nX Y: 1\r\n\r\n",
     "HTTP/1.1 400 Bad Request: invalid header name\r\nContent-Type: text/plain; "
     "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: invalid header name"},
    {"invalid_header_value", Refusal::InvalidHeaderValue,
     std::string("GET / HTTP/1.1\r\nHost: a\r\nX: \x7f\r\n\r\n"),
     "HTTP/1.1 400 Bad Request: invalid header value\r\nContent-Type: text/plain; "
     "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: invalid header value"},
    {"bad_request", Refusal::BadRequest, "garbage\r\n\r\n",
     "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
     "close\r\n\r\n400 Bad Request"},
};

}  // namespace service
