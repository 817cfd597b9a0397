// The identifier: generator layout and counter, the failing random source, text form and the
// strict parse.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "products/object_id.h"

namespace products {
namespace {

// Fixed generator state for the tests: process-unique bytes 01..05, then the counter start.
unsigned char fixedState[9] = {0x01, 0x02, 0x03, 0x04, 0x05, 0, 0, 0, 0};

// Like a system read, returns the number of bytes delivered, never more than the 9 it has. It
// starts from the first byte on each call.
long fixedSource(void* buffer, std::size_t length) {
  std::memcpy(buffer, fixedState, std::min(length, sizeof fixedState));
  return static_cast<long>(std::min(length, sizeof fixedState));
}

// Stores the start big-endian, so 0x12345678 becomes 12 34 56 78, and initialises the generator
// anew. That state is shared by the whole process, so each test that relies on exact counters
// calls this first. The ASSERT leaves only this helper, not the test.
void startCounterAt(std::uint32_t start) {
  fixedState[5] = static_cast<unsigned char>(start >> 24);
  fixedState[6] = static_cast<unsigned char>(start >> 16);
  fixedState[7] = static_cast<unsigned char>(start >> 8);
  fixedState[8] = static_cast<unsigned char>(start);
  ASSERT_EQ(initObjectIdGenerator(fixedSource), std::nullopt);
}

// The last three bytes, most significant first: 34 56 79 gives 0x345679.
std::uint32_t counterOf(const ObjectId& id) {
  return std::uint32_t(id.bytes[9]) << 16 | std::uint32_t(id.bytes[10]) << 8 | id.bytes[11];
}

// The first four bytes, big-endian. The casts come before the shifts because a byte of 0x80 or
// more, promoted to int, would not fit when shifted by 24.
std::uint32_t secondsOf(const ObjectId& id) {
  return std::uint32_t(id.bytes[0]) << 24 | std::uint32_t(id.bytes[1]) << 16 |
         std::uint32_t(id.bytes[2]) << 8 | id.bytes[3];
}

// The clock the generator reads: time(), whose seconds may trail clock_gettime(CLOCK_REALTIME)
// by a tick just after a second turns, so the test reads the same one.
std::uint32_t wallClockSeconds() { return static_cast<std::uint32_t>(std::time(nullptr)); }

TEST(GenerateObjectId, LaysOutClockProcessBytesAndCounter) {
  startCounterAt(0x12345678);
  // Read before and after the two calls, so the check holds even when a second turns in between.
  const std::uint32_t before = wallClockSeconds();
  const ObjectId first = generateObjectId();
  const ObjectId second = generateObjectId();
  const std::uint32_t after = wallClockSeconds();

  // The first identifier carries the counter start plus one, in its low 24 bits.
  EXPECT_EQ(counterOf(first), 0x345679u);
  EXPECT_EQ(counterOf(second), 0x34567Au);
  for (const ObjectId& id : {first, second}) {
    // Bytes 4 to 8 are the first five the source delivered, the same in both identifiers.
    EXPECT_EQ(std::vector<int>(id.bytes.begin() + 4, id.bytes.begin() + 9),
              (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_GE(secondsOf(id), before);
    EXPECT_LE(secondsOf(id), after);
  }
  EXPECT_LE(secondsOf(first), secondsOf(second));
}

TEST(GenerateObjectId, CounterWrapsInItsLow24BitsAndAt32Bits) {
  struct Case {
    std::uint32_t start;
    std::uint32_t firstCounter;
    std::uint32_t secondCounter;
  };
  // The counter runs in 32 bits and the identifier shows its low 24. From 0x00FFFFFE the first
  // draw is 0x00FFFFFF and the second 0x01000000, which shows as 0. From 0xFFFFFFFF the addition
  // itself wraps, so the first is already 0.
  for (const Case& c : {Case{0x00FFFFFE, 0xFFFFFF, 0x000000}, Case{0xFFFFFFFE, 0xFFFFFF, 0x000000},
                        Case{0xFFFFFFFF, 0x000000, 0x000001}}) {
    startCounterAt(c.start);
    EXPECT_EQ(counterOf(generateObjectId()), c.firstCounter) << std::hex << c.start;
    EXPECT_EQ(counterOf(generateObjectId()), c.secondCounter) << std::hex << c.start;
  }
}

TEST(GenerateObjectId, ConcurrentCallsNeverRepeatACounter) {
  startCounterAt(0);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::vector<std::vector<ObjectId>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own vector, and the outer one was sized beforehand, so the
    // generator is all they share. t is captured by value because the loop goes on changing it.
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(generateObjectId());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::uint32_t> counters;
  for (const auto& ids : drawn) {
    for (const ObjectId& id : ids) counters.insert(counterOf(id));
  }
  // 80000 draws stay well below 2^24, so no counter wraps. That many distinct values with a lowest
  // of 1 and a highest of 80000 leave neither a repeat nor a gap.
  EXPECT_EQ(counters.size(), std::size_t{kThreads * kPerThread});
  EXPECT_EQ(*counters.begin(), 1u);
  EXPECT_EQ(*counters.rbegin(), std::uint32_t{kThreads * kPerThread});
}

// A source that delivers one byte per call and is interrupted by a signal on its first call.
// Its state starts afresh in each run of the test that uses it.
struct Trickle {
  int calls = 0;
  unsigned char next = 0xA0;
};
Trickle trickle;

// Ignores the length asked for and gives a single byte, as a read is allowed to do. The first call
// fails with EINTR, which the generator has to answer by asking again.
long tricklingSource(void* buffer, std::size_t) {
  if (trickle.calls++ == 0) {
    errno = EINTR;
    return -1;
  }
  *static_cast<unsigned char*>(buffer) = trickle.next++;
  return 1;
}

TEST(InitObjectIdGenerator, FillsTheStateThroughShortReadsAndInterruptions) {
  trickle = Trickle{};
  // The bytes A0 to A8 arrive one at a time, so each must be stored behind the one before: five
  // for the process part, four for the counter.
  ASSERT_EQ(initObjectIdGenerator(tricklingSource), std::nullopt);
  const ObjectId id = generateObjectId();
  EXPECT_EQ(std::vector<int>(id.bytes.begin() + 4, id.bytes.begin() + 9),
            (std::vector<int>{0xA0, 0xA1, 0xA2, 0xA3, 0xA4}));
  EXPECT_EQ(counterOf(id), 0xA6A7A9u);  // counter start A5A6A7A8 (big-endian) plus one
}

// ENOSYS, unlike EINTR, is not worth another try, so initialisation must give up and not loop.
long failingSource(void*, std::size_t) {
  errno = ENOSYS;
  return -1;
}

TEST(InitObjectIdGenerator, FailingSourceIsReportedWithTheSourcesError) {
  EXPECT_EQ(initObjectIdGenerator(failingSource),
            "Cannot initialise the identifier generator: " + std::string(std::strerror(ENOSYS)));
}

TEST(InitObjectIdGenerator, SystemSourceGivesWorkingIdentifiers) {
  // Without an argument the system's random source is used, replacing any fixed state an earlier
  // test has left.
  ASSERT_EQ(initObjectIdGenerator(), std::nullopt);
  const ObjectId first = generateObjectId();
  const ObjectId second = generateObjectId();
  EXPECT_FALSE(isZeroObjectId(first));
  // The start is random and may lie at the wrap, so the sum is masked: 0xFFFFFF is followed by 0.
  EXPECT_EQ((counterOf(first) + 1) & 0xFFFFFF, counterOf(second));
}

TEST(ParseObjectId, AcceptsExactly24HexDigitsOfEitherCase) {
  const ObjectId expected{{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x00, 0xff, 0x10, 0xa5}};
  for (const char* text :
       {"0123456789abcdef00ff10a5", "0123456789ABCDEF00FF10A5", "0123456789aBcDeF00fF10A5"}) {
    const auto parsed = parseObjectId(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, expected) << text;
    EXPECT_EQ(formatObjectId(*parsed), "0123456789abcdef00ff10a5");
  }
  // The zero identifier is a valid parse result, distinct from the empty one that means failure.
  const auto zero = parseObjectId("000000000000000000000000");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(isZeroObjectId(*zero));
}

TEST(ParseObjectId, RejectsEveryOtherText) {
  const std::string valid = "507f1f77bcf86cd799439011";
  // Most of these are exactly 24 bytes long, so the length passes and the digit check has to
  // refuse them. The characters / and : stand directly before 0 and after 9 in ASCII, @ before A
  // and ` before a, which catches a range test that is off by one.
  for (const std::string& text : std::vector<std::string>{
           std::string(), valid.substr(0, 23), valid + "0", "507f1f77bcf86cd79943901g",
           " " + valid.substr(1), valid.substr(1) + " ", " " + valid, valid + " ",
           "0x" + valid.substr(2), "\"" + valid.substr(2) + "\"", "{" + valid.substr(2) + "}",
           valid.substr(0, 22) + "\xc3\xa9", valid.substr(0, 23) + std::string(1, '\0'),
           std::string("507f1f77bcf86cd7994390:1"), std::string("507f1f77bcf86cd7994390/1"),
           std::string("507f1f77bcf86cd7994390@1"), std::string("507f1f77bcf86cd7994390`1")}) {
    EXPECT_FALSE(parseObjectId(text)) << text;
  }
}

TEST(FormatObjectId, RoundTripsRandomIdentifiers) {
  std::mt19937_64 random(42);
  for (int i = 0; i < 1000; ++i) {
    ObjectId id;
    for (auto& byte : id.bytes) byte = static_cast<std::uint8_t>(random());
    const std::string text = formatObjectId(id);
    ASSERT_EQ(text.size(), 24u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    // A failed parse yields no value and compares unequal, so this covers success and content at
    // once.
    EXPECT_EQ(parseObjectId(text), id) << text;
  }
  EXPECT_EQ(formatObjectId(ObjectId{}), std::string(24, '0'));
}

TEST(IsZeroObjectId, OnlyAllZeroBytes) {
  EXPECT_TRUE(isZeroObjectId(ObjectId{}));
  // Sets one byte at a time, so a test that skipped any of the 12 positions would be caught.
  for (std::size_t i = 0; i < 12; ++i) {
    ObjectId id;
    id.bytes[i] = 1;
    EXPECT_FALSE(isZeroObjectId(id)) << i;
  }
}

}  // namespace
}  // namespace products
