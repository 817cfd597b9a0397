// Frames what a handler writes into the bytes of one answer: the held-back body with its
// length, or, once the body outgrows kHeldBodyLimit, the chunked coding (HTTP/1.1) or a body
// ended by closing (HTTP/1.0). It builds bytes and hands them to the connection; whether the
// connection stays open is the protocol loop's decision, which the framer is told.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/connection.h"
#include "service/connection_request.h"
#include "service/http.h"

namespace service {

// A body up to this size is held back until the handler returns and sent with its length.
constexpr std::size_t kHeldBodyLimit = 2048;

class ConnectionResponse final : public ResponseWriter {
 public:
  // `keepAliveIfHeadGoesEarly`: the protocol loop's decision for a head that goes out while
  // the handler still runs (its body outgrew what is held back), before the loop's own
  // decision at finish().
  ConnectionResponse(Connection& connection, ConnectionRequest& request,
                     bool keepAliveIfHeadGoesEarly);

  Headers& header() override;
  void writeHeader(int status) override;
  bool write(std::string_view bytes) override;
  // One stretch of the body, as write() frames it, sent from the blocks themselves.
  bool writeBlocks(std::vector<std::string> blocks) override;

  // Whether the answer lets the connection serve another request: the handler did not say
  // "Connection: close", and the body is not ended by closing.
  bool answerAllowsKeepAlive() const;

  // After the handler: sends the held-back answer, with the loop's decision `keepAlive`, or
  // ends the chunked body. Gives whether the connection serves another request.
  bool finish(bool keepAlive);

 private:
  // Whether bytes may be written; the status is set to 200 if none was.
  bool bodyWritable();
  // What goes before `size` further bytes of body: the head and what was held back when the
  // head goes now, and the chunk's size line.
  std::string framingBefore(std::size_t size, std::string_view sample);
  void appendBody(std::string& out, std::string_view bytes) const;
  // The status line and header block. `sample` is the start of the body, for a content type.
  std::string composeHead(bool lengthKnown, std::size_t length, std::string_view sample);
  void appendConnectionFate(std::string& out, bool closeDelimited);

  Connection& connection_;
  ConnectionRequest& request_;
  bool decidedKeepAlive_;
  bool http11_;
  bool head_;
  Headers headers_;
  std::optional<Headers> lateHeaders_;
  int status_ = 0;
  std::string held_;
  bool headSent_ = false;
  bool chunked_ = false;
  bool closeDelimited_ = false;
  bool keepAlive_ = false;
};

}  // namespace service
