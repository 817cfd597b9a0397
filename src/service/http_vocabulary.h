// The words of HTTP that the server layer writes: reason phrases, which statuses carry a body,
// the Date header's form and the content type of a body whose handler named none.
#pragma once

#include <string_view>

namespace service {

// The reason phrase of `status`, or "" for a code without one.
std::string_view reasonPhrase(int status);

// 1xx, 204 and 304 answers never carry a body.
inline bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// The IMF-fixdate of now ("Sun, 06 Nov 1994 08:49:37 GMT"), formatted at most once a second
// per thread.
std::string_view httpDate();

// Content type of a body whose handler set none: HTML, text, or bytes.
std::string_view detectContentType(std::string_view body);

}  // namespace service
