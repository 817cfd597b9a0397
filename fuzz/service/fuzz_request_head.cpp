// Request heads from arbitrary bytes: the scan for the head's end gives the same answer
// however the bytes arrive, parsing never fails hard, the fields of an accepted head are
// well formed, found by name and held in no more than the head's bytes, and the route table's
// cleaning of an accepted path is stable.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.h"
#include "service/own_answers.h"
#include "service/request_head.h"
#include "service/router.h"

namespace {

bool wellFormed(std::string_view name, std::string_view value) {
  if (name.empty() || value != core::trimBlanks(value)) return false;
  for (const char c : name) {
    if (!service::isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return std::none_of(value.begin(), value.end(), [](char c) {
    return c != '\t' && core::isControl(static_cast<unsigned char>(c));
  });
}

// Each field is well formed; the first few are what a look-up by their name (in another case)
// finds, unless an earlier field has that name; the fields take at most the head's bytes.
void checkFields(const service::RequestHeaders& headers, std::size_t headBytes) {
  std::size_t stored = 0;
  std::size_t index = 0;
  for (auto field = headers.begin(); field != headers.end(); ++field, ++index) {
    const auto [name, value] = *field;
    if (!wellFormed(name, value)) __builtin_trap();
    stored += name.size() + value.size() + 2;
    if (index >= 32) continue;
    std::string otherCase(name);
    for (char& c : otherCase)
      c = static_cast<char>(c ^ ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ? 0x20 : 0));
    const auto found = headers.get(otherCase);
    if (!found) __builtin_trap();
    bool earlier = false;
    for (auto before = headers.begin(); before != field; ++before) {
      earlier = earlier || core::equalsIgnoringCase((*before).first, name);
    }
    if (!earlier && (found->data() != value.data() || found->size() != value.size()))
      __builtin_trap();
  }
  // A short text may be given twice the room of an empty one.
  if (stored > headBytes || headers.bytesHeld() > std::max(headBytes, 2 * std::string().capacity()))
    __builtin_trap();
}

}  // namespace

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
  const std::string_view parsed = end > 0 ? bytes.substr(0, end) : bytes;
  const service::Refusal refusal = service::parseRequestHead(parsed, head);
  if (refusal == service::Refusal::None || refusal == service::Refusal::ExpectationFailed) {
    checkFields(head.headers, parsed.size());
  }
  if (refusal == service::Refusal::None) {
    if (head.method.empty() || head.target.empty()) __builtin_trap();
    if (head.framing == service::BodyFraming::Length && head.contentLength == 0) __builtin_trap();
    const std::string cleaned = service::cleanPath(head.path);
    if (service::cleanPath(cleaned) != cleaned) __builtin_trap();
  } else if (refusal != service::Refusal::ExpectationFailed &&
             service::refusalAnswer(refusal).empty()) {
    __builtin_trap();
  }
  return 0;
}
