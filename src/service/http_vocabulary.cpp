// Reason phrases, the date and content type sniffing of the server layer.
#include "service/http_vocabulary.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/text.h"

namespace service {

// The phrases are string literals, so a returned view stays valid for the whole run and needs no
// copy. A code not listed, such as 299 or 418, falls to the default, so a caller must cope with an
// empty phrase.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    // 413, 414 and 416 carry older wordings than the current HTTP standard gives; clients go by
    // the number.
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

// The view points into a buffer of the calling thread, which a later call on that thread may
// overwrite: copy the text to keep it or to hand it to another thread.
std::string_view httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t formattedAt = -1;
  thread_local char text[40];
  const std::time_t now = std::time(nullptr);
  // Comparing for inequality also formats anew when the clock is set back.
  if (now != formattedAt) {
    std::tm gmt{};
    gmtime_r(&now, &gmt);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[gmt.tm_wday],
                  gmt.tm_mday, kMonths[gmt.tm_mon], gmt.tm_year + 1900, gmt.tm_hour, gmt.tm_min,
                  gmt.tm_sec);
    formattedAt = now;
  }
  return text;
}

std::string_view detectContentType(std::string_view body) {
  std::size_t start = 0;
  // strchr also finds the terminating zero of its list, so without the second test a NUL byte
  // would pass for white space and binary data could be skipped over.
  while (start < body.size() && std::strchr(" \t\r\n\f", body[start]) != nullptr &&
         body[start] != '\0')
    ++start;
  const std::string_view text = body.substr(start);
  // Only the start of the text is compared, in any case: "\n <HTML>" skips two bytes and is HTML.
  // This comes before the scan for control bytes, so HTML that contains some is still HTML.
  for (const std::string_view html : {"<!doctype html", "<html", "<head", "<body"}) {
    if (text.size() >= html.size() && core::equalsIgnoringCase(text.substr(0, html.size()), html)) {
      return "text/html; charset=utf-8";
    }
  }
  for (const char ch : body.substr(0, 512)) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control bytes; the
    // cast lets UTF-8 pass as text. An empty body is text too.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace service
