// The 12-byte record identifier: generation, its 24-digit text form and strict parsing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace products {

struct ObjectId {
  std::array<std::uint8_t, 12> bytes{};
  friend bool operator==(const ObjectId&, const ObjectId&) = default;
};

// The exit status of a process whose identifier generator cannot start.
inline constexpr int kGeneratorFailureStatus = 2;

// Draws the generator's process-unique bytes and counter start from the secure random source.
// Called once, before anything else runs. When it cannot, gives the message for standard error
// ("Cannot initialise the identifier generator: " and the source's error); the caller then ends
// the process with kGeneratorFailureStatus.
[[nodiscard]] std::optional<std::string> initObjectIdGenerator();

// A source of random bytes with getrandom()'s contract: bytes written, or -1 with errno set.
using RandomSource = long (*)(void* buffer, std::size_t length);
// The same, drawing from `source`; lets tests stand in a failing or fixed source.
[[nodiscard]] std::optional<std::string> initObjectIdGenerator(RandomSource source);

ObjectId generateObjectId();
// Exactly 24 hexadecimal digits, either case; anything else gives nullopt.
std::optional<ObjectId> parseObjectId(std::string_view text);
// The length of the text form.
inline constexpr std::size_t kObjectIdTextLength = 24;
// 24 lower-case hexadecimal digits.
std::string formatObjectId(const ObjectId& id);
// The same digits appended to `out`, for writers that build a larger text.
void appendObjectIdText(std::string& out, const ObjectId& id);
bool isZeroObjectId(const ObjectId& id);

}  // namespace products
