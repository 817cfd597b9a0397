// Any request body: the reader must answer without crashing, leaking or undefined behaviour,
// and whatever it accepts must survive writing and reading again unchanged.
#include <cstdint>
#include <string>
#include <string_view>

#include "products/json_reader.h"
#include "products/json_writer.h"
#include "same_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  products::Product product;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (!products::readProductJSON(body, product)) return 0;

  // A read text is valid UTF-8 and a read price is finite, so the record writes and reads back.
  std::string json;
  if (!products::appendJSON(json, product)) __builtin_trap();
  products::Product again;
  if (!products::readProductJSON(json, again) || !sameRecord(product, again)) __builtin_trap();
  return 0;
}
