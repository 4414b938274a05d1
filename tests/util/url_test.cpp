#include "util/url.h"

#include <gtest/gtest.h>

namespace zoravel {
namespace {

TEST(MaskUrlTest, HidesThePasswordAndQueryValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:secret@host", "https://user:***@host"},
      {"https://user:secret@host:8443/api/v1?x=1#f", "https://user:***@host:8443/api/v1?x=***#f"},
      {"http://user:@host/", "http://user:***@host/"},
      {"https://:secret@host", "https://:***@host"},
      // An unencoded "@" in the password is hidden with the rest of it.
      {"https://user:p@ss@host/", "https://user:***@host/"},
      {"user:secret@host/api", "user:***@host/api"},
      {"ftp://u:pw@files.test", "ftp://u:***@files.test"},
      // No password, or an "@" outside the authority: nothing to hide.
      {"https://user@host/", "https://user@host/"},
      {"https://host:8443/a:b@c", "https://host:8443/a:b@c"},
      {"https://host/?mail=a:b@c", "https://host/?mail=***"},
      // Every query value, wherever the base put the rest of the path.
      {"https://host/?access_token=zv_secret/api/v1/ping", "https://host/?access_token=***"},
      {"https://u:pw@host?a=1&flag&b=&c=x=y#frag",
       "https://u:***@host?a=***&flag&b=***&c=***#frag"},
      {"https://host?token=abc", "https://host?token=***"},
      // A "?" in the fragment starts no query.
      {"https://host/p#a?b=c", "https://host/p#a?b=c"},
      {"https://zoravel.dev/api/v1", "https://zoravel.dev/api/v1"},
      {"", ""},
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(mask_url(url), masked) << url;
}

TEST(CleartextRemoteTest, OnlyPlainHttpLeavingTheMachine) {
  const std::pair<const char*, bool> cases[] = {
      {"http://example.com", true},
      {"http://user:pw@example.com:8080/api", true},
      {"http://10.0.0.1/", true},
      {"http://[2001:db8::1]:80/", true},
      {"http://localhost.example.com/", true},
      {"http://128.0.0.1/", true},
      {"http://localhost:8080", false},
      {"http://LocalHost./", false},
      {"http://api.localhost/", false},
      {"http://127.0.0.1:18090/api/v1", false},
      {"http://127.255.1.2", false},
      {"http://[::1]:9000/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://u:p@127.0.0.1@evil.test/", true},
      {"https://example.com", false},
  };
  for (const auto& [url, remote] : cases) EXPECT_EQ(is_cleartext_remote(url), remote) << url;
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

// A URL keeps every character a URL may hold; the rest, and the list's
// separator, become escapes, so a comma-joined list splits back whole.
TEST(PercentEncodeUrlTest, KeepsUrlCharactersAndEncodesTheRest) {
  const std::pair<std::string, const char*> cases[] = {
      {"https://u@h:8/r/1?q=a&b=c;d#frag", "https://u@h:8/r/1?q=a&b=c;d#frag"},
      {"https://h/a~b_c-d.e/!$'()*+=[]", "https://h/a~b_c-d.e/!$'()*+=[]"},
      {"https://h/r/1,https://h/r/2", "https://h/r/1%2Chttps://h/r/2"},
      {"https://h/r/1\"; echo INJECTED; echo \"",
       "https://h/r/1%22;%20echo%20INJECTED;%20echo%20%22"},
      {"https://h/a b\r\n<>{}|\\^`", "https://h/a%20b%0D%0A%3C%3E%7B%7D%7C%5C%5E%60"},
      {"https://h/%20ok/%zz/%4", "https://h/%20ok/%25zz/%254"},
      {"https://h/caf\xC3\xA9", "https://h/caf%C3%A9"},
      {"", ""},
  };
  for (const auto& [url, encoded] : cases) EXPECT_EQ(percent_encode_url(url, ","), encoded) << url;
}

}  // namespace
}  // namespace zoravel
