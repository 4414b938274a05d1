#include "net/http_env.h"

#include <gtest/gtest.h>

namespace zoravel::http {
namespace {

TEST(ChooseProxy, FollowsTheProgramsOwnOrder) {
  struct Case {
    const char* scheme;
    EnvSnapshot env;
    const char* proxy;
  };
  const Case cases[] = {
      {"http", {}, ""},
      {"http",
       {{"http_proxy", "http://a"}, {"HTTP_PROXY", "http://b"}, {"ALL_PROXY", "http://c"}},
       "http://a"},
      {"http", {{"HTTP_PROXY", "http://b"}, {"all_proxy", "http://c"}}, "http://b"},
      {"http",
       {{"HTTP_PROXY", "http://b"}, {"REQUEST_METHOD", "GET"}, {"ALL_PROXY", "http://c"}},
       "http://c"},
      {"http", {{"http_proxy", "http://a"}, {"REQUEST_METHOD", "GET"}}, "http://a"},
      {"http", {{"http_proxy", "  "}, {"all_proxy", "http://c"}}, "http://c"},
      {"http", {{"https_proxy", "http://s"}}, ""},
      {"https", {{"https_proxy", "http://s"}, {"HTTPS_PROXY", "http://S"}}, "http://s"},
      {"https", {{"HTTPS_PROXY", "http://S"}, {"all_proxy", "http://c"}}, "http://S"},
      {"https", {{"http_proxy", "http://a"}, {"ALL_PROXY", "http://C"}}, "http://C"},
      {"https", {{"all_proxy", "http://c"}, {"ALL_PROXY", "http://C"}}, "http://c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_proxy(c.scheme, c.env).proxy, c.proxy) << c.scheme << " " << c.env.size();
  }
}

TEST(ChooseProxy, NoProxyInEitherCase) {
  EXPECT_EQ(choose_proxy("http", {{"no_proxy", "a,b"}, {"NO_PROXY", "c"}}).no_proxy, "a,b");
  EXPECT_EQ(choose_proxy("https", {{"NO_PROXY", " c "}}).no_proxy, "c");
  EXPECT_EQ(choose_proxy("https", {}).no_proxy, "");
}

TEST(ChooseTrustStore, ReplacesTheSystemStoreOnlyWhenSet) {
  EXPECT_FALSE(choose_trust_store({}).replaces_system());
  const auto file_only =
      choose_trust_store({{"SSL_CERT_FILE", "/x/ca.pem"}, {"SSL_CERT_DIR", " "}});
  EXPECT_EQ(file_only.ca_file, "/x/ca.pem");
  EXPECT_EQ(file_only.ca_dir, std::nullopt);
  EXPECT_TRUE(choose_trust_store({{"SSL_CERT_DIR", "/x"}}).replaces_system());
}

}  // namespace
}  // namespace zoravel::http
