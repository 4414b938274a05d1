#include "cli/parser_support.h"

#include <gtest/gtest.h>

namespace zoravel::parser {
namespace {

TEST(SimilarName, ANearMissOrTheOnlyNameItBegins) {
  const std::vector<std::string> names{"test",  "status", "distros", "doctor",
                                       "login", "logout", "version", "help"};
  const struct {
    std::string typed;
    std::optional<std::string> meant;
  } cases[] = {
      {"tset", "test"},      // two neighbours swapped: one edit
      {"tes", "test"},       // one left out
      {"TEST", "test"},      // case is ignored
      {"statsu", "status"},  // a swap in a longer name
      {"stat", "status"},    // two edits are allowed from six letters on
      {"distro", "distros"},
      {"loggin", "login"},
      {"logot", "logout"},   // one edit from logout, two from login: the nearest wins
      {"ver", "version"},    // too far off, but the only name it begins
      {"lo", std::nullopt},  // begins login and logout
      {"tast", "test"},
      {"txst2", std::nullopt},  // two edits are too many for a four-letter name
      {"frobnicate", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(similar_name(c.typed, names), c.meant) << c.typed;
  }
  EXPECT_EQ(similar_name("anything", {}), std::nullopt);
}

}  // namespace
}  // namespace zoravel::parser
