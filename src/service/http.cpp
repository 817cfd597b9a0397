// Header sets: names compared without regard to ASCII case, fields kept in the order set.
#include "service/http.h"

#include <algorithm>

namespace service {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [name](const auto& field) { return sameName(field.first, name); });
}

const std::string* Headers::get(std::string_view name) const {
  for (const auto& field : fields_) {
    if (sameName(field.first, name)) return &field.second;
  }
  return nullptr;
}

}  // namespace service
