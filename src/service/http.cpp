// Header sets: names compared without regard to ASCII case, fields kept in the order set; a
// request's fields read from their one text of lines.
#include "service/http.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "core/text.h"

namespace service {
void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_,
                [name](const auto& field) { return core::equalsIgnoringCase(field.first, name); });
}

const std::string* Headers::get(std::string_view name) const {
  for (const auto& field : fields_) {
    if (core::equalsIgnoringCase(field.first, name)) return &field.second;
  }
  return nullptr;
}

static_assert(std::forward_iterator<RequestHeaders::Iterator>);

// Each line is "name:value\n": the name ends at the first colon (a token has none), the value
// at the line feed (it has none either).
RequestHeaders::Field RequestHeaders::Iterator::operator*() const {
  assert(at_ != end_);
  const char* colon = static_cast<const char*>(std::memchr(at_, ':', end_ - at_));
  const char* lineEnd = static_cast<const char*>(std::memchr(colon, '\n', end_ - colon));
  return {std::string_view(at_, colon - at_), std::string_view(colon + 1, lineEnd - colon - 1)};
}

RequestHeaders::Iterator& RequestHeaders::Iterator::operator++() {
  assert(at_ != end_);
  at_ = static_cast<const char*>(std::memchr(at_, '\n', end_ - at_)) + 1;
  return *this;
}

void RequestHeaders::add(std::string_view name, std::string_view value) {
  assert(!name.empty() && name.find(':') == std::string_view::npos);
  assert(value.find('\n') == std::string_view::npos);
  lines_.append(name);
  lines_.push_back(':');
  lines_.append(value);
  lines_.push_back('\n');
}

std::optional<std::string_view> RequestHeaders::get(std::string_view name) const {
  for (const auto& [fieldName, value] : *this) {
    if (core::equalsIgnoringCase(fieldName, name)) return value;
  }
  return std::nullopt;
}

}  // namespace service
