/*
 * Runs the program's version command, expecting exit code zero, one exact stdout line and empty
 * stderr.
 */
#include <gtest/gtest.h>

#include "support/process.h"

namespace zoravel::testing {
namespace {

TEST(Version, PrintsVersionLine) {
  const auto r = run_zoravel({"version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "zoravel 0.1.1\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace zoravel::testing
