#include "login/browser.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zoravel {
namespace {

TEST(IsOpenableUrl, OnlyPlainHttpUrlsOfHarmlessCharacters) {
  const std::string base = "https://app.example.com/cli/verify?code=ABCD1234";
  const std::string at_limit = "https://example.com/" + std::string(2048 - 20, 'a');
  const std::pair<std::string, bool> cases[] = {
      {base, true},
      {"http://127.0.0.1:8080/v?c=x-y_z~1%20+#top", true},
      {base + "&next=1", false},
      {at_limit, true},
      {at_limit + "a", false},
      {"ftp://example.com/", false},
      {"HTTPS://example.com/", false},
      {"", false},
      {"https://example.com/a b", false},
      {"https://example.com/\"x\"", false},
      {"https://example.com/$(touch x)", false},
      {"https://example.com/caf\u00E9", false},
      {"https://example.com/;rm", false},
  };
  for (const auto& [url, openable] : cases) {
    EXPECT_EQ(is_openable_url(url), openable)
        << url.substr(0, 80) << " (" << url.size() << " bytes)";
  }
}

TEST(BrowserSkipReason, FirstMatchWins) {
  struct Case {
    bool no_browser;
    EnvSnapshot env;
    std::optional<std::string_view> reason;
  };
  const Case cases[] = {
      {true, {{"CI", "true"}, {"SSH_TTY", "/dev/pts/1"}}, "--no-browser"},
      {false, {{"CI", "true"}, {"SSH_TTY", "/dev/pts/1"}}, "CI detected"},
      {false, {{"CI", "false"}, {"GITLAB_CI", "true"}}, "CI detected"},
      {false, {{"CI", "false"}, {"SSH_TTY", "/dev/pts/1"}}, "SSH session"},
      {false, {{"SSH_CONNECTION", "10.0.0.1 5000 10.0.0.2 22"}}, "SSH session"},
      {false, {{"SSH_CLIENT", "10.0.0.1 5000 22"}}, "SSH session"},
      {false, {{"SSH_TTY", "   "}, {"CI", "0"}}, std::nullopt},
      {false, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browser_skip_reason(c.no_browser, c.env), c.reason);
  }
}

}  // namespace
}  // namespace zoravel
