#include "login/machine_name.h"

#include <signal.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zoravel {
namespace {

TEST(CleanMachineName, KeepsTheFirstLineTrimmedWithoutControlsAndShort) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"build-01", "build-01"},
      {"  build-01 \t", "build-01"},
      {"build-01\r\nsecond", "build-01"},
      {"build\r-01",
       "build-01"},  // a carriage return not before the line feed is a control character
      {"first\nsecond", "first"},
      {"\u00A0caf\u00E9\u3000", "caf\u00E9"},
      {"a\x01"
       "b\x7F"
       "c\u0085d",
       "abcd"},
      {std::string(100, 'x'), std::string(64, 'x')},
      // Blanks uncovered by a dropped control character, or left by the cut, go too.
      {"\x01  name", "name"},
      {"name \x1b", "name"},
      {"\x7F \u00A0box\x01\t\x02", "box"},
      {std::string(63, 'x') + " tail", std::string(63, 'x')},
      {"\x01\x02", std::nullopt},
      {"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [raw, expected] : cases) {
    EXPECT_EQ(clean_machine_name(raw), expected) << raw;
  }
  // Characters, not bytes, are counted.
  std::string accented;
  for (int i = 0; i < 70; ++i) accented += "\u00E9";
  const auto cut = clean_machine_name(accented);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 128U);
}

TEST(MachineHostname, TheFirstSourceWithTextIsTheOnlyOneUsed) {
  EXPECT_EQ(machine_hostname({{"ZORAVEL_HOSTNAME", "given"}, {"COMPUTERNAME", "windows"}}),
            "given");
  EXPECT_EQ(machine_hostname({{"ZORAVEL_HOSTNAME", "  "}, {"COMPUTERNAME", "windows"}}), "windows");
  // Text that cleans to nothing ends the search: no fallback to the next source.
  EXPECT_EQ(machine_hostname({{"ZORAVEL_HOSTNAME", "\x01\x02"}, {"COMPUTERNAME", "windows"}}),
            std::nullopt);
}

TEST(CommandOutput, OnlyASuccessfulRunCounts) {
  const auto printed = command_output({"sh", "-c", "printf 'box-7\\r\\n'; echo noise >&2"});
  ASSERT_TRUE(printed);
  EXPECT_EQ(*printed, "box-7\r\n");
  EXPECT_EQ(clean_machine_name(*printed), "box-7");
  EXPECT_EQ(command_output({"sh", "-c", "echo box; exit 1"}), std::nullopt);
  EXPECT_EQ(command_output({"no-such-program-zoravel-test"}), std::nullopt);
  // Invalid UTF-8 is replaced rather than refused.
  EXPECT_EQ(command_output({"sh", "-c", "printf 'a\\377b'"}), "a\uFFFDb");
}

// The program ignores SIGPIPE for itself; a child it starts gets it back.
TEST(CommandOutput, ChildStartsWithTheDefaultSigpipe) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  const auto status = command_output({"cat", "/proc/self/status"});
  ::sigaction(SIGPIPE, &before, nullptr);
  ASSERT_TRUE(status);
  const auto at = status->find("\nSigIgn:\t");
  ASSERT_NE(at, std::string::npos) << *status;
  const auto ignored = std::stoull(status->substr(at + 9, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0U) << *status;
}

}  // namespace
}  // namespace zoravel
