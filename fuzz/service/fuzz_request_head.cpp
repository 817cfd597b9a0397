// Request heads from arbitrary bytes: the scan for the head's end gives the same answer
// however the bytes arrive, parsing never fails hard, and the route table's cleaning of an
// accepted path is stable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/own_answers.h"
#include "service/request_head.h"
#include "service/router.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t split = data[0] % size;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  service::HeadScan whole;
  const std::size_t end = service::findHeadEnd(bytes, whole);
  service::HeadScan pieces;
  std::size_t endInPieces = service::findHeadEnd(bytes.substr(0, split), pieces);
  if (endInPieces == 0) endInPieces = service::findHeadEnd(bytes, pieces);
  if (end != endInPieces || end > bytes.size()) __builtin_trap();

  service::RequestHead head;
  const service::Refusal refusal = service::parseRequestHead(end > 0 ? bytes.substr(0, end) : bytes, head);
  if (refusal == service::Refusal::None) {
    if (head.method.empty() || head.target.empty()) __builtin_trap();
    if (head.framing == service::BodyFraming::Length && head.contentLength == 0) __builtin_trap();
    const std::string cleaned = service::cleanPath(head.path);
    if (service::cleanPath(cleaned) != cleaned) __builtin_trap();
  } else if (refusal != service::Refusal::ExpectationFailed && service::refusalAnswer(refusal).empty()) {
    __builtin_trap();
  }
  return 0;
}
