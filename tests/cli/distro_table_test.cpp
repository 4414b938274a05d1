/*
 * Checks that distro_table_lines lays a DistrosResponse out as fixed-width text rows, with the
 * header first, then a blank line and a Presets line after the rows; an empty response gives only
 * the header.
 */
#include "cli/distro_table.h"

#include <gtest/gtest.h>

namespace zoravel {
namespace {

TEST(DistroTable, RowsDashesAndPresets) {
  DistrosResponse r;
  Distro full;
  full.key = "ubuntu-24.04";
  full.label = "Ubuntu 24.04 LTS";
  full.family = "debian";
  full.status = "current";
  full.available = true;
  full.libc = "glibc";
  full.glibc = "2.39";
  full.eol = "2029-05";
  Distro bare;
  // A key longer than its column is not cut, so the rest of this row shifts right; unset fields
  // print a dash and an unset available prints no.
  bare.key = "a-very-long-distribution-key";
  Distro musl;
  musl.key = "alpine-3.20";
  musl.libc = "musl";
  // A label set to empty text prints as blanks, while bare's unset label prints a dash; musl's
  // libc fills the GLIBC column.
  musl.label = "";
  r.data = {full, bare, musl};
  r.presets = {"current", "all"};
  const std::vector<std::string> expected = {
      "KEY                      LABEL                              FAMILY  STATUS       AVAILABLE "
      "GLIBC    EOL",
      "ubuntu-24.04             Ubuntu 24.04 LTS                   debian  current      yes       "
      "2.39     2029-05",
      "a-very-long-distribution-key -                                  -       -            no     "
      "   -        -",
      "alpine-3.20                                                 -       -            no        "
      "musl     -",
      "",
      "Presets: current, all",
  };
  EXPECT_EQ(distro_table_lines(r), expected);
}

TEST(DistroTable, EmptyListIsHeaderOnly) { EXPECT_EQ(distro_table_lines({}).size(), 1U); }

}  // namespace
}  // namespace zoravel
