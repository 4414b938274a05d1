/*
 * Checks the helpers that turn distro options into a selection: split_list trims items,
 * lower-cases ASCII and drops empty ones, and key and preset rules accept or reject strings.
 * distro_selection puts presets before keys, drops repeats and falls back to current. trim_option
 * treats blank text as no value.
 */
#include "test_cmd/test_options.h"

#include <gtest/gtest.h>

namespace zoravel {
namespace {

using List = std::vector<std::string>;

TEST(SplitList, TrimsLowerCasesAndSkipsEmptyItems) {
  // Both items are trimmed and lower-cased, while the empty item between the commas and the blank
  // trailing one vanish.
  EXPECT_EQ(split_list(" Ubuntu-24.04 ,,DEBIAN-12, "), (List{"ubuntu-24.04", "debian-12"}));
  EXPECT_EQ(split_list(""), List{});
  EXPECT_EQ(split_list("\xC3\x89t\xC3\xA9"),
            List{"\xC3\x89t\xC3\xA9"});  // only ASCII is lower-cased
}

TEST(DistroRules, KeysAndPresets) {
  for (const char* ok : {"ubuntu-24.04", "a", "opensuse_tumbleweed", "x+y", "9lives"}) {
    EXPECT_TRUE(is_valid_distro_key(ok)) << ok;
  }
  for (const char* bad : {"", "-ubuntu", ".x", "Ubuntu", "a b", "a/b"})
    EXPECT_FALSE(is_valid_distro_key(bad)) << bad;
  EXPECT_TRUE(is_valid_distro_key(std::string(64, 'a')));
  // Keys may be 64 characters long but not 65.
  EXPECT_FALSE(is_valid_distro_key(std::string(65, 'a')));
  for (const char* ok : {"current", "all", "group:debian", "group:rpm"})
    EXPECT_TRUE(is_valid_preset(ok)) << ok;
  // A group name must be non-empty and may not start with a dash or hold dots or plus signs,
  // though keys may hold them.
  for (const char* bad :
       {"group:", "group:deb.ian", "group:a+b", "Current", "groups:x", "group:-x"}) {
    EXPECT_FALSE(is_valid_preset(bad)) << bad;
  }
}

TEST(DistroSelection, PresetsFirstNoRepeatsDefaultCurrent) {
  EXPECT_EQ(distro_selection({}, {}).value(), List{"current"});
  // The preset "ALL" is lower-cased and leads, and the second debian-12 and the second all each
  // appear only once.
  EXPECT_EQ(distro_selection({"ALL"}, {"Ubuntu-24.04, ,debian-12", "debian-12,all"}).value(),
            (List{"all", "ubuntu-24.04", "debian-12"}));
  EXPECT_EQ(
      distro_selection({"group:"}, {}).error(),
      "unknown preset \"group:\": use all, current or group:<name> (e.g. group:debian, group:rpm)");
  EXPECT_EQ(distro_selection({}, {"-bad"}).error(),
            "invalid distro \"-bad\": expected a key like ubuntu-24.04 (see `zoravel distros`) or "
            "a preset");
}

TEST(TrimOption, BlankIsAbsent) {
  EXPECT_EQ(trim_option(std::nullopt), std::nullopt);
  EXPECT_EQ(trim_option("  "), std::nullopt);
  EXPECT_EQ(trim_option(" tool --version\n"), "tool --version");
  EXPECT_EQ(format_waiting_up_to("45m"), ", waiting up to 45m");
}

}  // namespace
}  // namespace zoravel
