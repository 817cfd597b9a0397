// Header sets: names compared without regard to ASCII case, fields kept in the order set.
#include "service/http.h"

#include <algorithm>

#include "service/text.h"

namespace service {
void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [name](const auto& field) { return equalsIgnoringCase(field.first, name); });
}

const std::string* Headers::get(std::string_view name) const {
  for (const auto& field : fields_) {
    if (equalsIgnoringCase(field.first, name)) return &field.second;
  }
  return nullptr;
}

}  // namespace service
