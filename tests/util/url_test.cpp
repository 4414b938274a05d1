#include "util/url.h"

#include <gtest/gtest.h>

namespace zoravel {
namespace {

TEST(MaskUrlPasswordTest, HidesThePasswordOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:secret@host", "https://user:***@host"},
      {"https://user:secret@host:8443/api/v1?x=1#f", "https://user:***@host:8443/api/v1?x=1#f"},
      {"http://user:@host/", "http://user:***@host/"},
      {"https://:secret@host", "https://:***@host"},
      // An unencoded "@" in the password is hidden with the rest of it.
      {"https://user:p@ss@host/", "https://user:***@host/"},
      {"user:secret@host/api", "user:***@host/api"},
      {"ftp://u:pw@files.test", "ftp://u:***@files.test"},
      // No password, or an "@" outside the authority: nothing to hide.
      {"https://user@host/", "https://user@host/"},
      {"https://host:8443/a:b@c", "https://host:8443/a:b@c"},
      {"https://host/?mail=a:b@c", "https://host/?mail=a:b@c"},
      {"https://zoravel.dev/api/v1", "https://zoravel.dev/api/v1"},
      {"", ""},
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(mask_url_password(url), masked) << url;
}

TEST(PercentEncodePathSegmentTest, KeepsUnreservedAndEncodesTheRest) {
  const std::pair<std::string, const char*> cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a/b", "a%2Fb"},
      {"a#b?c=d&e", "a%23b%3Fc%3Dd%26e"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {".a", ".a"},
      {"%2E", "%252E"},
      {std::string("a\0b", 3), "a%00b"},
      {"\xFF", "%FF"},
      {"", ""},
  };
  for (const auto& [text, encoded] : cases)
    EXPECT_EQ(percent_encode_path_segment(text), encoded) << text;
}

}  // namespace
}  // namespace zoravel
