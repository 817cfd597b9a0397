// Every answer the HTTP layer writes itself, one named helper per kind (see own_answers.cpp).
#pragma once

#include <string_view>

#include "service/http.h"
#include "service/request_head.h"

namespace service {

// The exact bytes of the refusals written straight to the connection (every refusal except
// ExpectationFailed, which is framed like an ordinary response); empty for those two.
std::string_view refusalAnswer(Refusal refusal);

// 417 to an "Expect" the layer does not meet; the connection closes after it.
void answerExpectationFailed(ResponseWriter& w);
// 200 to "OPTIONS *", which names no resource: no handler and no cross-origin headers.
void answerServerWideOptions(ResponseWriter& w);
// 400 to the target "*" with any other method (and the close of an HTTP/1.1 connection).
void answerAsteriskTarget(ResponseWriter& w, const Request& r);
// The route table's 404 "404 page not found".
void answerNotFound(ResponseWriter& w);
// The 301 to `cleanedPath` (a clean path, not yet escaped) with the request's query.
void answerRedirect(ResponseWriter& w, const Request& r, std::string_view cleanedPath);
// The cross-origin pre-flight: 200 with no body (the headers are the layer's, stamped before).
void answerPreflight(ResponseWriter& w);

}  // namespace service
