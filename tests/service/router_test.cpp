// The route table over a table of raw paths: cleaning, redirect and matching.
#include "service/router.h"

#include <gtest/gtest.h>

#include "core/event_loop.h"

#include <string>

namespace service {
namespace {

// Stands in for the connection and records what a handler does. The first status wins and later
// ones are ignored, and a write before any status counts as 200, so the order of the handler's
// calls shows in the result. A status of 0 means that nothing was answered.
struct RecordingWriter : ResponseWriter {
  Headers headers;
  int status = 0;
  std::string body;
  Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  bool write(std::string_view bytes) override {
    if (status == 0) status = 200;
    body.append(bytes);
    return true;
  }
};

struct FakeRequest : Request {
  core::Task<BodyRead> readBody(std::string* out, std::size_t) override {
    out->clear();
    co_return BodyRead::Complete;
  }
};

// The last three fields go together: a 200 names the route reached, a 301 only a Location, and a
// 404 leaves both empty.
struct RouteCase {
  const char* name;
  const char* method;
  const char* target;  // path and query as sent
  int status;
  const char* reached;   // route whose handler ran, or ""
  const char* location;  // Location of a redirect, or ""
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class RouteTable : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTable, CleansRedirectsAndMatches) {
  const RouteCase& c = GetParam();
  std::string reached;
  Router router;
  for (const char* path : {"/create", "/get", "/update", "/delete", "/products"}) {
    router.handle(path, [&reached, path](ResponseWriter& w, Request&) {
      reached = path;
      w.writeHeader(200);
    });
  }
  const Handler handler = router.handler();
  FakeRequest request;
  request.method = c.method;
  request.target = c.target;
  const std::string target = c.target;
  request.path = target.substr(0, target.find('?'));
  if (target.find('?') != std::string::npos) request.rawQuery = target.substr(target.find('?') + 1);
  RecordingWriter w;
  syncWait(handler(&w, &request));
  EXPECT_EQ(w.status, c.status);
  EXPECT_EQ(reached, c.reached);
  const std::string* location = w.headers.get("Location");
  EXPECT_EQ(location ? *location : "", c.location);
  if (c.status == 404) {
    EXPECT_EQ(w.body, "404 page not found\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RouteTable,
    ::testing::Values(
        RouteCase{"exact", "GET", "/create?collection=a", 200, "/create", ""},
        RouteCase{"double_slash", "GET", "//create?collection=a", 301, "", "/create?collection=a"},
        RouteCase{"dot_dot", "POST", "/a/../create", 301, "", "/create"},
        RouteCase{"trailing_dot", "GET", "/create/.", 301, "", "/create"},
        RouteCase{"trailing_dot_slash", "GET", "/create/./", 301, "", "/create/"},
        RouteCase{"dot_dot_at_root", "GET", "/../get", 301, "", "/get"},
        RouteCase{"double_slash_unknown", "GET", "//nothing", 301, "", "/nothing"},
        RouteCase{"escaped_letter", "GET", "/%63reate", 200, "/create", ""},
        RouteCase{"escaped_slash_stays_in_segment", "GET", "/create%2Fx", 404, "", ""},
        // Cleaning works on the escaped path, which the redirect escapes once more.
        RouteCase{"double_slash_escaped", "GET", "//%63reate", 301, "", "/%2563reate"},
        RouteCase{"redirected_escape", "GET", "/%2563reate", 404, "", ""},
        RouteCase{"undecodable_segment_compared_raw", "GET", "/%zz", 404, "", ""},
        RouteCase{"connect_not_cleaned", "CONNECT", "//create", 404, "", ""},
        RouteCase{"connect_exact", "CONNECT", "/create", 200, "/create", ""},
        RouteCase{"connect_authority", "CONNECT", "", 404, "", ""},
        RouteCase{"root", "GET", "/", 404, "", ""},
        RouteCase{"empty_path", "GET", "", 301, "", "/"},
        RouteCase{"trailing_slash", "GET", "/create/", 404, "", ""},
        RouteCase{"upper_case", "GET", "/Create", 404, "", ""},
        RouteCase{"further_segment", "GET", "/products/x", 404, "", ""},
        RouteCase{"any_method", "PATCH", "/products", 200, "/products", ""},
        RouteCase{"lower_case_options", "options", "/create", 200, "/create", ""},
        RouteCase{"query_kept_raw", "GET", "//get?id=%41&x=\xc3\xa9", 301, "",
                  "/get?id=%41&x=%c3%a9"},
        RouteCase{"escaped_in_redirect", "GET", "//a b\"<>", 301, "", "/a%20b%22%3C%3E"}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

TEST(Redirect, BodyAndContentTypeByMethod) {
  Router router;
  const Handler handler = router.handler();
  for (const char* method : {"GET", "HEAD", "POST"}) {
    FakeRequest request;
    request.method = method;
    request.target = "//create?a=<b>&c='\"";
    request.path = "//create";
    request.rawQuery = "a=<b>&c='\"";
    RecordingWriter w;
    syncWait(handler(&w, &request));
    SCOPED_TRACE(method);
    EXPECT_EQ(w.status, 301);
    EXPECT_EQ(*w.headers.get("Location"), "/create?a=<b>&c='\"");
    const std::string* type = w.headers.get("Content-Type");
    if (std::string(method) == "POST") {
      EXPECT_EQ(type, nullptr);
    } else {
      ASSERT_NE(type, nullptr);
      EXPECT_EQ(*type, "text/html; charset=utf-8");
    }
    EXPECT_EQ(w.body,
              std::string(method) == "GET"
                  ? "<a href=\"/create?a=&lt;b&gt;&amp;c=&#39;&#34;\">Moved Permanently</a>.\n\n"
                  : "");
  }
}

TEST(Router, AsteriskTargetClosesHttp11Only) {
  Router router;
  const Handler handler = router.handler();
  for (const int minor : {0, 1}) {
    FakeRequest request;
    request.method = "GET";
    request.target = "*";
    request.versionMinor = minor;
    RecordingWriter w;
    syncWait(handler(&w, &request));
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, "");
    EXPECT_EQ(w.headers.has("Connection"), minor == 1);
  }
}

TEST(CleanPath, LexicalRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},         {"a", "/a"},          {"/a//b", "/a/b"},         {"/a/./b/", "/a/b/"},
      {"/a/b/..", "/a"}, {"/..", "/"},         {"/../..//", "/"},         {"/a/../../b", "/b"},
      {"/./", "/"},      {"/a/...", "/a/..."}, {"/%2e%2e/a", "/%2e%2e/a"}};
  for (const auto& [raw, clean] : cases) EXPECT_EQ(cleanPath(raw), clean) << raw;
}

}  // namespace
}  // namespace service
