// The record identifier. The generator's state is drawn once from the secure random source
// before anything else runs; after that, making an identifier is one clock read and one
// atomic addition, so request threads never wait on each other here.
#include "products/object_id.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/text.h"

namespace products {
namespace {

std::array<std::uint8_t, 5> processUnique{};
std::atomic<std::uint32_t> counter{0};

long readSecureRandom(void* buffer, std::size_t length) { return getrandom(buffer, length, 0); }

// Fills the whole buffer, retrying after signals and short reads; false with errno set.
bool fill(RandomSource source, std::uint8_t* buffer, std::size_t length) {
  std::size_t filled = 0;
  while (filled < length) {
    const long got = source(buffer + filled, length - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) {
      errno = EIO;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

std::optional<std::string> initObjectIdGenerator() {
  return initObjectIdGenerator(readSecureRandom);
}

std::optional<std::string> initObjectIdGenerator(RandomSource source) {
  std::uint8_t drawn[9];
  if (!fill(source, drawn, sizeof drawn)) {
    return std::string("Cannot initialise the identifier generator: ") + std::strerror(errno);
  }
  std::memcpy(processUnique.data(), drawn, processUnique.size());
  counter.store(std::uint32_t(drawn[5]) << 24 | std::uint32_t(drawn[6]) << 16 |
                    std::uint32_t(drawn[7]) << 8 | std::uint32_t(drawn[8]),
                std::memory_order_relaxed);
  return std::nullopt;
}

ObjectId generateObjectId() {
  // The clock first, then the counter: of two identifiers made at once on two threads, the
  // one with the higher counter may carry the earlier second, never a repeated counter.
  // time() gives the wall clock's whole seconds straight from the kernel's second counter,
  // several times cheaper here than a full clock_gettime(CLOCK_REALTIME) read.
  const auto seconds = static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::time(nullptr)));
  const std::uint32_t count = counter.fetch_add(1, std::memory_order_relaxed) + 1;

  ObjectId id;
  id.bytes[0] = static_cast<std::uint8_t>(seconds >> 24);
  id.bytes[1] = static_cast<std::uint8_t>(seconds >> 16);
  id.bytes[2] = static_cast<std::uint8_t>(seconds >> 8);
  id.bytes[3] = static_cast<std::uint8_t>(seconds);
  std::memcpy(&id.bytes[4], processUnique.data(), processUnique.size());
  id.bytes[9] = static_cast<std::uint8_t>(count >> 16);
  id.bytes[10] = static_cast<std::uint8_t>(count >> 8);
  id.bytes[11] = static_cast<std::uint8_t>(count);
  return id;
}

std::optional<ObjectId> parseObjectId(std::string_view text) {
  if (text.size() != kObjectIdTextLength) return std::nullopt;
  ObjectId id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    const int high = core::hexValue(text[2 * i]);
    const int low = core::hexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return id;
}

std::string formatObjectId(const ObjectId& id) {
  std::string text;
  appendObjectIdText(text, id);
  return text;
}

void appendObjectIdText(std::string& out, const ObjectId& id) {
  const std::size_t start = out.size();
  out.resize(start + kObjectIdTextLength);
  char* text = out.data() + start;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    text[2 * i] = core::hexDigit(id.bytes[i] >> 4);
    text[2 * i + 1] = core::hexDigit(id.bytes[i] & 0x0F);
  }
}

bool isZeroObjectId(const ObjectId& id) { return id == ObjectId{}; }

}  // namespace products
