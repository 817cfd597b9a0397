// The key-matching tables against Debian's Unicode data files, and matching whole keys.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "products/unicode_case.h"

namespace products {
namespace {

// Code point -> mapping, from lines "code;...;" where `column` holds the mapping; for
// CaseFolding.txt only the statuses of simple folding (C and S) count.
std::map<char32_t, char32_t> readMappings(const std::string& file, bool caseFolding) {
  std::ifstream in(std::string(UNICODE_DATA_DIR) + "/" + file);
  EXPECT_TRUE(in) << file << " (Debian package unicode-data)";
  std::map<char32_t, char32_t> mappings;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream columns(line);
    for (std::string field; std::getline(columns, field, ';');) {
      fields.push_back(field.substr(field.find_first_not_of(' ') == std::string::npos
                                        ? field.size()
                                        : field.find_first_not_of(' ')));
    }
    const char32_t code = static_cast<char32_t>(std::stoul(fields[0], nullptr, 16));
    if (caseFolding) {
      if (fields[1] == "C" || fields[1] == "S") {
        mappings[code] = static_cast<char32_t>(std::stoul(fields[2], nullptr, 16));
      }
    } else if (fields.size() > 13 && !fields[13].empty()) {
      mappings[code] = static_cast<char32_t>(std::stoul(fields[13], nullptr, 16));
    }
  }
  return mappings;
}

void expectTableMatchesData(int (*map)(char32_t), const std::map<char32_t, char32_t>& data) {
  ASSERT_FALSE(data.empty());
  int mismatches = 0;
  for (char32_t code = 0; code <= 0x10FFFF && mismatches < 10; ++code) {
    const auto found = data.find(code);
    const char32_t mapped = found == data.end() ? code : found->second;
    const int expected = mapped < 0x80 ? static_cast<int>(mapped) : -1;
    if (map(code) != expected) {
      ++mismatches;
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(code) << ": got " << map(code)
                    << ", data says " << expected;
    }
  }
}

TEST(UnicodeCase, LowerCaseTableFollowsUnicodeData) {
  expectTableMatchesData(lowerToAscii, readMappings("UnicodeData.txt", false));
}

TEST(UnicodeCase, FoldingTableFollowsCaseFolding) {
  expectTableMatchesData(foldToAscii, readMappings("CaseFolding.txt", true));
}

TEST(UnicodeCase, MatchesWholeKeys) {
  using namespace std::literals;
  struct Case {
    std::string_view key;
    const char* name;
    bool underLowerCase;
    bool underFolding;
  };
  const Case cases[] = {
      {"name"sv, "name", true, true},
      {"NaMe"sv, "name", true, true},
      {"_ID"sv, "_id", true, true},
      {"_\xC4\xB0"
       "d"sv,
       "_id", true, false},                         // U+0130 lower-cases to i but folds elsewhere
      {"\xC5\xBFtock"sv, "stock", false, true},     // U+017F (long s) folds to s only
      {"stoc\xE2\x84\xAA"sv, "stock", true, true},  // U+212A (Kelvin sign) does both
      {"\xE1\xBA\x9E"sv, "ss", false, false},       // capital sharp s: no single ASCII letter
      {"nam"sv, "name", false, false},
      {"names"sv, "name", false, false},
      {""sv, "name", false, false},
      {"nam\xC3"sv, "name", false, false},      // a cut-off sequence never matches
      {"n\xC1\xA1me"sv, "name", false, false},  // nor does an overlong form of "a"
      {"na\xEF\xBF\xBDme"sv, "name", false, false},
      {"n\0me"sv, "name", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchesUnderLowerCase(c.key, c.name), c.underLowerCase) << c.key;
    EXPECT_EQ(matchesUnderFolding(c.key, c.name), c.underFolding) << c.key;
  }
}

}  // namespace
}  // namespace products
