#include "net/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async.h"
#include "support/curl_faults.h"
#include "support/hosts.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/proxy.h"
#include "support/stand_in.h"
#include "support/test_ca.h"
#include "util/fd_io.h"

namespace zoravel::http {
namespace {

using testing::ScriptedResponse;
using testing::StandIn;
using Result = tl::expected<Response, TransportError>;

std::string chain(const TransportError& e) {
  std::string text = e.message;
  for (const auto& cause : e.causes) text += ": " + cause;
  return text;
}

class HttpTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> client(EnvSnapshot env = {}) {
    auto made =
        make_client(io_.get_executor(),
                    ClientOptions{"zoravel-test/1.0", std::chrono::seconds(20), std::move(env)});
    EXPECT_TRUE(made) << (made ? "" : chain(made.error()));
    return made ? *made : nullptr;
  }

  std::shared_ptr<Client> client_with_connections(std::size_t connections) {
    ClientOptions options{"zoravel-test/1.0", std::chrono::seconds(20), {}};
    options.max_connections = connections;
    auto made = make_client(io_.get_executor(), std::move(options));
    EXPECT_TRUE(made) << (made ? "" : chain(made.error()));
    return made ? *made : nullptr;
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return testing::run_task(io_, std::move(task));
  }

  Result send(const std::shared_ptr<Client>& c, Request request) {
    return run(c->send(std::move(request)));
  }

  static Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
  }

  asio::io_context io_;
};

TEST_F(HttpTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  struct Case {
    Method method;
    std::optional<std::string> body;
  };
  const Case cases[] = {{Method::Get, std::nullopt},
                        {Method::Post, "{\"a\":1}"},
                        {Method::Delete, std::nullopt},
                        {Method::Delete, "gone"}};
  for (const auto& c : cases) {
    const std::string name(method_name(c.method));
    SCOPED_TRACE(name + (c.body ? " with body" : ""));
    StandIn service;
    ScriptedResponse answer;
    answer.status = 201;
    answer.headers = {{"X-Reply", "first"}, {"X-Reply", "second"}};
    answer.body = "{\"ok\":true}";
    service.script(name, "/api/v1/thing", answer);

    Request request = get(service.url() + "/api/v1/thing?format=junit");
    request.method = c.method;
    request.body = c.body;
    request.headers = {{"X-Custom", "value 1"}, {"Content-Type", "application/json"}};
    const auto response = send(client(), request);

    ASSERT_TRUE(response) << chain(response.error());
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "{\"ok\":true}");
    EXPECT_FALSE(response->body_error);
    EXPECT_EQ(response->header("x-reply"), "first");
    EXPECT_EQ(response->header("content-type"), "application/json");

    const auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, name);
    EXPECT_EQ(seen[0].target, "/api/v1/thing?format=junit");
    EXPECT_EQ(seen[0].header("User-Agent"), "zoravel-test/1.0");
    EXPECT_EQ(seen[0].header("X-Custom"), "value 1");
    EXPECT_EQ(seen[0].body, c.body.value_or(""));
  }
}

// A client reuses the handles of finished transfers; none of a request's
// settings may reach the next one.
TEST_F(HttpTest, NextRequestOnTheSameClientCarriesNothingOver) {
  StandIn service;
  service.script("DELETE", "/thing", {});
  // The second answer comes later than the first request's time-out would
  // allow, which is itself far longer than the first answer needs.
  ScriptedResponse slow;
  slow.delay = std::chrono::milliseconds(2500);
  service.script("GET", "/slow", slow);
  const auto c = client();

  Request first = get(service.url() + "/thing");
  first.method = Method::Delete;
  first.body = "gone";
  first.headers = {{"X-Custom", "value 1"}};
  first.timeout = std::chrono::seconds(2);
  ASSERT_TRUE(send(c, first));
  const auto second = send(c, get(service.url() + "/slow"));
  ASSERT_TRUE(second) << chain(second.error());
  EXPECT_EQ(second->status, 200);

  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].header("X-Custom"), std::nullopt);
  EXPECT_EQ(seen[1].header("User-Agent"), "zoravel-test/1.0");
  EXPECT_EQ(service.connections(), 1u);
}

TEST_F(HttpTest, RawBodyKeepsNoContentTypeOfCurlsOwn) {
  StandIn service;
  service.script("POST", "/raw", {});
  Request request = get(service.url() + "/raw");
  request.method = Method::Post;
  request.body = "a=b";
  ASSERT_TRUE(send(client(), request));
  EXPECT_EQ(service.requests().at(0).header("Content-Type"), std::nullopt);
}

TEST_F(HttpTest, LargeBodiesTravelWholeBothWays) {
  testing::TempDir dir;
  const auto certs = testing::make_test_certificates(dir.path());
  ASSERT_TRUE(certs) << certs.error();
  std::string big(4 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
  StandIn plain;
  StandIn secure(*certs);
  for (StandIn* service : {&plain, &secure}) {
    SCOPED_TRACE(service->url());
    ScriptedResponse answer;
    answer.body = big;
    service->script("POST", "/echo", answer);
    Request request = get(service->url() + "/echo");
    request.method = Method::Post;
    request.body = big;
    const auto response = send(client({{"SSL_CERT_FILE", certs->ca_file.string()}}), request);
    ASSERT_TRUE(response) << chain(response.error());
    EXPECT_TRUE(response->body == big);
    EXPECT_TRUE(service->requests().at(0).body == big);
  }
}

// The CA file is read when the client is made, from the descriptor that was
// checked: what takes its name afterwards is never trusted.
TEST_F(HttpTest, TheTrustStoreFileIsTheOneReadWhenTheClientWasMade) {
  testing::TempDir dir;
  const auto certs = testing::make_test_certificates(dir.path() / "ours");
  const auto others = testing::make_test_certificates(dir.path() / "others");
  ASSERT_TRUE(certs && others);
  StandIn secure(*certs);
  secure.script("GET", "/ping", ScriptedResponse{});
  const auto trusted = dir.path() / "trusted.pem";
  std::filesystem::copy_file(certs->ca_file, trusted);
  const auto c = client({{"SSL_CERT_FILE", trusted.string()}});
  std::filesystem::copy_file(others->ca_file, dir.path() / "swap.pem");
  std::filesystem::rename(dir.path() / "swap.pem", trusted);
  const auto response = send(c, get(secure.url() + "/ping"));
  ASSERT_TRUE(response) << chain(response.error());
  EXPECT_EQ(response->status, 200);
}

TEST_F(HttpTest, ConcurrentSendsFromOneCoroutineRunTogether) {
  using namespace asio::experimental::awaitable_operators;
  StandIn service;
  ScriptedResponse held;
  held.hold_until_in_flight = 4;
  service.script("GET", "/slow", held);
  const auto c = client();
  const auto url = service.url() + "/slow";
  auto all = run([&]() -> asio::awaitable<std::tuple<Result, Result, Result, Result>> {
    co_return co_await (c->send(get(url)) && c->send(get(url)) && c->send(get(url)) &&
                        c->send(get(url)));
  }());
  for (const Result* r :
       {&std::get<0>(all), &std::get<1>(all), &std::get<2>(all), &std::get<3>(all)}) {
    ASSERT_TRUE(*r) << chain(r->error());
    EXPECT_EQ((*r)->status, 200);
  }
  EXPECT_EQ(service.peak_in_flight(), 4u);
}

// A client's later connections resume the TLS session of an earlier one
// instead of paying a full handshake each: the service closes every
// connection, so each request needs a new one.
TEST_F(HttpTest, NewConnectionsResumeAnEarlierTlsSession) {
  testing::TempDir dir;
  const auto certs = testing::make_test_certificates(dir.path());
  ASSERT_TRUE(certs) << certs.error();
  StandIn secure(*certs);
  ScriptedResponse closing;
  closing.headers = {{"Connection", "close"}};
  secure.script("GET", "/bye", closing);
  const auto c = client({{"SSL_CERT_FILE", certs->ca_file.string()}});
  for (int i = 0; i < 4; ++i) {
    const auto response = send(c, get(secure.url() + "/bye"));
    ASSERT_TRUE(response) << chain(response.error());
  }
  ASSERT_EQ(secure.connections(), 4u);
  const auto handshakes = secure.tls_handshakes();
  EXPECT_EQ(handshakes.full, 1);
  EXPECT_EQ(handshakes.resumed, 3);
}

TEST_F(HttpTest, ACancelledSendIsAbandonedAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  StandIn service;
  ScriptedResponse late;
  late.delay = std::chrono::seconds(60);
  service.script("GET", "/late", late);
  const auto c = client();
  std::optional<Result> sent;
  auto send_and_keep = [&]() -> asio::awaitable<void> {
    sent = co_await c->send(get(service.url() + "/late"));
  };
  auto soon = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  };
  const auto first = run([&]() -> asio::awaitable<std::variant<std::monostate, std::monostate>> {
    co_return co_await (send_and_keep() || soon());
  }());
  EXPECT_EQ(first.index(), 1u);
  // Had the send not been abandoned, the late answer would be in.
  ASSERT_TRUE(sent);
  ASSERT_FALSE(*sent);
  EXPECT_EQ(chain(sent->error()), "the request was cancelled");
  // The client stays usable.
  service.script("GET", "/now", {});
  EXPECT_TRUE(send(c, get(service.url() + "/now")));
}

// Comes back once `count` requests have reached the gate, looking every few
// milliseconds: the test acts on what the service saw, not on a guess of time.
asio::awaitable<void> until_reached(const std::shared_ptr<testing::Gate>& gate, std::size_t count) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (gate->reached() < count) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// A client allowed one connection, which a request the service holds until
// the gate opens ("/held") takes first; "/next" is answered at once.
class OneConnectionHeldTest : public HttpTest {
 protected:
  OneConnectionHeldTest() {
    ScriptedResponse held;
    held.gate = gate_;
    service_.script("GET", "/held", held);
    service_.script("GET", "/next", {});
  }

  // The held request's result and `queued`'s, which starts once the held
  // request has reached the service.
  std::tuple<Result, Result> behind_the_held_one(
      const std::function<asio::awaitable<Result>()>& queued) {
    using namespace asio::experimental::awaitable_operators;
    const auto after_held = [&]() -> asio::awaitable<Result> {
      co_await until_reached(gate_, 1);
      co_return co_await queued();
    };
    return run([&]() -> asio::awaitable<std::tuple<Result, Result>> {
      co_return co_await (client_->send(get(service_.url() + "/held")) && after_held());
    }());
  }

  StandIn service_;
  std::shared_ptr<testing::Gate> gate_ = service_.gate();
  std::shared_ptr<Client> client_ = client_with_connections(1);
};

// The second request waits for the first one's connection, and the wait does
// not count against its own limit: it stays queued for longer than that,
// then is answered over the same connection.
TEST_F(OneConnectionHeldTest, AQueuedRequestKeepsItsWholeLimit) {
  using namespace asio::experimental::awaitable_operators;
  Request next = get(service_.url() + "/next");
  next.timeout = std::chrono::seconds(2);
  // The gate opens once the queued request has waited past its own limit.
  const auto release = [&]() -> asio::awaitable<void> {
    asio::steady_timer past_limit(co_await asio::this_coro::executor, next.timeout * 3 / 2);
    co_await past_limit.async_wait(asio::use_awaitable);
    gate_->open();
  };
  const auto [first, second] = behind_the_held_one(
      [&]() -> asio::awaitable<Result> { co_return co_await (client_->send(next) && release()); });
  ASSERT_TRUE(first) << chain(first.error());
  ASSERT_TRUE(second) << chain(second.error());
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(service_.connections(), 1U);
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[1].target, "/next");
}

// The latest end a caller gives holds while the request is still queued: it
// ends then, never having been sent, and says what it was waiting for.
TEST_F(OneConnectionHeldTest, AQueuedRequestStillEndsByItsLatestEnd) {
  const auto [first, second] = behind_the_held_one([&]() -> asio::awaitable<Result> {
    Request next = get(service_.url() + "/next");
    next.timeout = std::chrono::seconds(60);
    next.ends_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    auto result = co_await client_->send(next);
    gate_->open();
    co_return result;
  });
  ASSERT_TRUE(first) << chain(first.error());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Timeout was reached");
  ASSERT_EQ(second.error().causes.size(), 1U) << chain(second.error());
  EXPECT_TRUE(
      second.error().causes[0].starts_with("Waiting for a free connection timed out after "))
      << chain(second.error());
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].target, "/held");
}

TEST_F(HttpTest, SequentialSendsReuseOneConnection) {
  StandIn service;
  service.script("GET", "/ping", {});
  const auto c = client();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(send(c, get(service.url() + "/ping")));
  EXPECT_EQ(service.requests().size(), 8u);
  EXPECT_EQ(service.connections(), 1u);
}

// A closed connection's socket number comes back for the next one; what the
// client watched for the old socket must not stand in for the new.
TEST_F(HttpTest, ConnectionsTheServiceClosesAreReplaced) {
  StandIn service;
  ScriptedResponse closing;
  closing.headers = {{"Connection", "close"}};
  service.script("GET", "/bye", closing);
  const auto c = client();
  for (int i = 0; i < 4; ++i) {
    const auto response = send(c, get(service.url() + "/bye"));
    ASSERT_TRUE(response) << chain(response.error());
    EXPECT_EQ(response->status, 200);
  }
  EXPECT_EQ(service.connections(), 4u);
}

// A name that the system resolver answers goes through curl's threaded
// resolver, whose socket pair curl closes without telling the client; the
// connection's socket then gets the same descriptor number and must be
// watched afresh. Each client resolves anew; the time-out, far longer than a
// local answer needs, only turns a stall into a failure.
TEST_F(HttpTest, AServiceIsReachedByAHostsFileNameAsByItsAddress) {
  if (auto held = testing::ensure_loopback_name(); !held) GTEST_SKIP() << held.error();
  testing::TempDir dir;
  const auto certs = testing::make_test_certificates(dir.path());
  ASSERT_TRUE(certs) << certs.error();
  StandIn plain;
  StandIn secure(*certs);
  const std::string large(3 << 20, 'u');
  for (StandIn* service : {&plain, &secure}) {
    ScriptedResponse closing;
    closing.headers = {{"Connection", "close"}};
    service->script("GET", "/ping", closing);
    service->script("POST", "/upload", {});
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(service->url_by_name() + " round " + std::to_string(i));
      const auto c = client({{"SSL_CERT_FILE", certs->ca_file.string()}});
      Request request = get(service->url_by_name() + "/ping");
      request.timeout = std::chrono::seconds(10);
      const auto response = send(c, request);
      ASSERT_TRUE(response) << chain(response.error());
      EXPECT_EQ(response->status, 200);
      // The next one needs a new connection on the same client.
      Request upload = get(service->url_by_name() + "/upload");
      upload.method = Method::Post;
      upload.body = large;
      upload.timeout = std::chrono::seconds(10);
      const auto uploaded = send(c, upload);
      ASSERT_TRUE(uploaded) << chain(uploaded.error());
      EXPECT_EQ(uploaded->status, 200);
    }
    EXPECT_EQ(service->requests().back().body, large);
  }
}

// The time ran out waiting for the answer, on a new connection as on one
// kept from an earlier request: the step is named, whichever timer ended it.
TEST_F(HttpTest, PerRequestTimeoutEndsTheSend) {
  for (const bool reused : {false, true}) {
    SCOPED_TRACE(reused ? "reused connection" : "new connection");
    StandIn service;
    service.script("GET", "/ping", {});
    ScriptedResponse slow;
    slow.delay = std::chrono::seconds(60);
    service.script("GET", "/slow", slow);
    const auto c = client();
    if (reused) {
      ASSERT_TRUE(send(c, get(service.url() + "/ping")));
    }
    Request request = get(service.url() + "/slow");
    request.timeout = std::chrono::milliseconds(500);
    const auto response = send(c, request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message, "Timeout was reached");
    EXPECT_FALSE(response.error().build_failure);
    ASSERT_EQ(response.error().causes.size(), 1u) << chain(response.error());
    EXPECT_TRUE(response.error().causes[0].starts_with("Transfer timed out after "))
        << chain(response.error());
    EXPECT_TRUE(response.error().causes[0].ends_with(" milliseconds with 0 bytes received"))
        << chain(response.error());
    // The ping's answer came over the one connection, so it has been counted;
    // a new connection may still wait in the server's queue when the time runs out.
    if (reused) {
      EXPECT_EQ(service.connections(), 1u);
    }
  }
}

// A connection the server never takes (its queue of connections is full)
// runs out of time while connecting.
TEST_F(HttpTest, ATimeOutWhileConnectingSaysSo) {
  const UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(listener.get(), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  // Connections nobody accepts fill the queue, so later handshakes get no answer.
  std::vector<UniqueFd> queued;
  for (int i = 0; i < 2; ++i) {
    queued.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    (void)::connect(queued.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  Request request = get("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/ping");
  request.timeout = std::chrono::seconds(1);
  const auto response = send(client(), request);
  ASSERT_FALSE(response);
  ASSERT_FALSE(response.error().causes.empty()) << chain(response.error());
  EXPECT_TRUE(response.error().causes[0].starts_with("Connection timed out after "))
      << chain(response.error());
}

// In a network of its own, a resolver that takes the queries and never
// answers keeps the lookup going until a limit ends it, by the client's own
// timer (the request's limit) or by curl's (the connect time-out); with no
// resolver at all the lookup fails at once, and says so once.
TEST_F(HttpTest, ALookupThatNeverEndsOrFailsSaysSo) {
  const std::string url = "http://nx.example.test/ping";
  auto lookup = [&](bool silent_resolver, std::chrono::milliseconds limit,
                    std::chrono::milliseconds connect_limit) {
    return [=]() {
      // The resolver's place: a socket that takes queries and never reads them.
      UniqueFd resolver;
      if (silent_resolver) {
        resolver = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(resolver.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
          std::fprintf(stderr, "cannot take the resolver's port\n");
          return false;
        }
      }
      asio::io_context io;
      auto made =
          make_client(io.get_executor(), ClientOptions{"zoravel-test/1.0", connect_limit, {}});
      if (!made) return false;
      Request request = get(url);
      request.timeout = limit;
      const auto response = testing::run_task(io, (*made)->send(request));
      if (response) {
        std::fprintf(stderr, "an answer came: %ld\n", response->status);
        return false;
      }
      const std::string text = chain(response.error());
      const bool named = silent_resolver
                             ? text.starts_with("Timeout was reached: Resolving timed out after ")
                             : text == "Could not resolve host: nx.example.test";
      if (!named) std::fprintf(stderr, "the failure reads: %s\n", text.c_str());
      return named;
    };
  };
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::function<bool()> work;
  };
  const Case cases[] = {
      {"the request's limit", lookup(true, milliseconds(1000), milliseconds(60'000))},
      {"curl's connect time-out", lookup(true, milliseconds(0), milliseconds(1000))},
      {"no resolver", lookup(false, milliseconds(0), milliseconds(60'000))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto code = testing::in_private_network("nameserver 127.0.0.1\n", c.work);
    if (!code) GTEST_SKIP() << code.error();
    EXPECT_EQ(*code, 0);
  }
}

// A failed call of the transfer engine ends its transfers at once, and an
// engine that makes no progress cannot hold a send for long: one it never
// began, with a connection free, ends at its second limit at the latest. The
// test's own minute only keeps a send that never ends from hanging the test.
TEST_F(HttpTest, AnEngineThatFailsOrStallsEndsTheSendAndTheClientGoesOn) {
  using namespace asio::experimental::awaitable_operators;
  using testing::SocketActionFault;
  StandIn service;
  service.script("GET", "/ping", {});
  const auto c = client();
  struct Case {
    SocketActionFault fault;
    int calls;
    const char* message;
  };
  for (const auto& t : {Case{SocketActionFault::OutOfMemory, 1, "Out of memory"},
                        Case{SocketActionFault::Stalled, 0, "Timeout was reached"}}) {
    SCOPED_TRACE(t.message);
    Request request = get(service.url() + "/ping");
    request.timeout = std::chrono::seconds(2);
    testing::set_socket_action_fault(t.fault, t.calls);
    const auto ended = run([&]() -> asio::awaitable<std::variant<Result, std::monostate>> {
      asio::steady_timer minute(co_await asio::this_coro::executor, std::chrono::seconds(60));
      co_return co_await (c->send(request) || minute.async_wait(asio::use_awaitable));
    }());
    testing::set_socket_action_fault(SocketActionFault::None);
    ASSERT_EQ(ended.index(), 0u) << "the send did not end";
    const auto& response = std::get<0>(ended);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message, t.message) << chain(response.error());
    EXPECT_FALSE(response.error().build_failure);
    const auto next = send(c, get(service.url() + "/ping"));
    ASSERT_TRUE(next) << chain(next.error());
    EXPECT_EQ(next->status, 200);
  }
}

TEST_F(HttpTest, RefusedConnectionGivesAReadableChain) {
  int closed_port = 0;
  {
    StandIn gone;
    closed_port = gone.port();
  }
  const auto response =
      send(client(), get("http://127.0.0.1:" + std::to_string(closed_port) + "/ping"));
  ASSERT_FALSE(response);
  const auto text = chain(response.error());
  EXPECT_EQ(response.error().message, "Couldn't connect to server");
  EXPECT_NE(text.find("127.0.0.1 port " + std::to_string(closed_port)), std::string::npos) << text;
  EXPECT_NE(text.find("Connection refused"), std::string::npos) << text;
  // curl's detail repeats its summary; the chain says it once.
  EXPECT_EQ(text.find("Couldn't connect to server", 1), std::string::npos) << text;

  // The redirect's own status does not count as the response.
  StandIn service;
  service.redirect("GET", "/away", 302,
                   "http://127.0.0.1:" + std::to_string(closed_port) + "/ping");
  const auto redirected = send(client(), get(service.url() + "/away"));
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().message, "Couldn't connect to server");
}

// Out of descriptors, the socket cannot even be opened: that is said, not
// blamed on the service.
TEST_F(HttpTest, NoDescriptorLeftIsNamedAsSuch) {
  StandIn warm;
  StandIn service;
  const auto c = client();
  // A first request makes the event loop's own descriptors (its reactor, timers) while some
  // are left, so only the new connection to the second service finds none.
  ASSERT_TRUE(send(c, get(warm.url() + "/ping")));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++open_now;
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, open_now + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd = ::dup(2); fd >= 0; fd = ::dup(2)) held.push_back(fd);
  const auto response = send(c, get(service.url() + "/ping"));
  for (const int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(response);
  EXPECT_EQ(chain(response.error()), "too many open files");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(HttpTest, BodyCutMidTransferKeepsTheStatusAndReportsTheBodyError) {
  struct Case {
    const char* name;
    bool drop;
    const char* message;
  };
  for (const auto& c : {Case{"dropped", true, "Transferred a partial file"},
                        Case{"stalled", false, "Timeout was reached"}}) {
    SCOPED_TRACE(c.name);
    StandIn service;
    ScriptedResponse cut;
    cut.body = std::string(10000, 'x');
    cut.drop_mid_body = c.drop;
    // The first half has seconds to arrive; the second would come a minute later.
    cut.stall_mid_body = c.drop ? std::chrono::milliseconds(0) : std::chrono::seconds(60);
    service.script("GET", "/cut", cut);
    Request request = get(service.url() + "/cut");
    request.timeout = std::chrono::seconds(3);
    const auto response = send(client(), request);
    ASSERT_TRUE(response) << chain(response.error());
    EXPECT_EQ(response->status, 200);
    ASSERT_TRUE(response->body_error);
    EXPECT_EQ(response->body_error->message, c.message);
    EXPECT_EQ(response->body, std::string(5000, 'x'));
  }
}

TEST_F(HttpTest, RequestsThatCannotBeBuiltSayso) {
  struct Case {
    std::string url;
    Headers headers;
    std::string message;
  };
  const Case cases[] = {
      {"http://exa mple.test/", {}, "Bad hostname"},
      {"HTTPS://127.0.0.1:99999/", {}, "Port number was not a decimal number between 0 and 65535"},
      {"no scheme at all", {}, "Bad scheme"},
      {"http://127.0.0.1:1/",
       {{"X-Bad", "a\r\nInjected: yes"}},
       "the value of header X-Bad holds a line break or NUL"},
      {"http://127.0.0.1:1/", {{"Bad Name", "v"}}, "invalid header name \"Bad Name\""},
      // The URL's fault is told first.
      {"http://[::1/", {{"Bad Name", "v"}}, "Bad IPv6 address"},
  };
  // One client for all: a handle that failed is fit for the next request.
  const auto shared = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Request request = get(c.url);
    request.headers = c.headers;
    const auto response = send(shared, request);
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().build_failure);
    EXPECT_EQ(response.error().message, c.message);
  }
  // curl knows this scheme but is not allowed it: the transfer fails, it is not unbuildable.
  const auto refused = send(shared, get("ftp://127.0.0.1:1/"));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().build_failure);
  EXPECT_EQ(refused.error().message, "Unsupported protocol");
}

TEST_F(HttpTest, TlsVerifiesAgainstTheTrustStoreFromTheEnvironment) {
  testing::TempDir dir;
  const auto certs = testing::make_test_certificates(dir.path());
  ASSERT_TRUE(certs) << certs.error();
  StandIn service(*certs);
  service.script("GET", "/ping", {});

  for (const auto& env : {EnvSnapshot{{"SSL_CERT_FILE", certs->ca_file.string()}},
                          EnvSnapshot{{"SSL_CERT_DIR", certs->ca_dir.string()}}}) {
    SCOPED_TRACE(env.begin()->first);
    const auto trusted = send(client(env), get(service.url() + "/ping"));
    ASSERT_TRUE(trusted) << chain(trusted.error());
    EXPECT_EQ(trusted->status, 200);
  }

  const auto untrusted = send(client(), get(service.url() + "/ping"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message, "SSL peer certificate or SSH remote key was not OK")
      << chain(untrusted.error());
  EXPECT_EQ(service.requests().size(), 2u);
}

// Failures that a resend would only meet again are marked as such; any
// other failure is not.
TEST_F(HttpTest, FailuresThatNoResendCanMendAreMarked) {
  testing::TempDir dir;
  auto make = [&](const char* name, testing::ServerCertificateFlaw flaw) {
    std::filesystem::create_directories(dir.path() / name);
    auto made = testing::make_test_certificates(dir.path() / name, flaw);
    EXPECT_TRUE(made) << made.error();
    return *made;
  };
  const auto good = make("good", {});
  const auto expired = make("expired", {.expired = true});
  const auto other = make("other", {.other_name = true});
  StandIn secure(good);
  StandIn secure_expired(expired);
  StandIn secure_other(other);
  StandIn plain;
  for (StandIn* s : {&secure, &secure_expired, &secure_other, &plain})
    s->script("GET", "/ping", {});
  const auto missing = (dir.path() / "missing.pem").string();
  const auto no_certificates = dir.path() / "garbage.pem";
  testing::write_file(no_certificates, "not a certificate\n");
  // Opened the usual way, a FIFO with no writer would block the event loop for ever.
  const auto fifo = (dir.path() / "fifo.pem").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int closed_port = 0;
  {
    StandIn gone;
    closed_port = gone.port();
  }

  enum class Mark { None, Certificate, TrustStore };
  struct Case {
    const char* name;
    std::string url;
    EnvSnapshot env;
    Mark mark;
    std::string text;  // part of the chain
  };
  const std::string ca = good.ca_file.string();
  const Case cases[] = {
      {"unknown CA", secure.url(), {}, Mark::Certificate, "unable to get local issuer certificate"},
      {"expired",
       secure_expired.url(),
       {{"SSL_CERT_FILE", expired.ca_file.string()}},
       Mark::Certificate,
       "certificate has expired"},
      {"another host's",
       secure_other.url(),
       {{"SSL_CERT_FILE", other.ca_file.string()}},
       Mark::Certificate,
       "127.0.0.1"},
      {"missing CA file",
       secure.url(),
       {{"SSL_CERT_FILE", missing}},
       Mark::TrustStore,
       "SSL_CERT_FILE " + missing + " cannot be used: No such file or directory"},
      {"CA file without certificates",
       secure.url(),
       {{"SSL_CERT_FILE", no_certificates.string()}},
       Mark::TrustStore,
       "SSL_CERT_FILE " + no_certificates.string() + " cannot be used"},
      {"missing CA folder",
       secure.url(),
       {{"SSL_CERT_DIR", missing}},
       Mark::TrustStore,
       "SSL_CERT_DIR " + missing + " cannot be used: No such file or directory"},
      {"CA file that is a FIFO",
       secure.url(),
       {{"SSL_CERT_FILE", fifo}},
       Mark::TrustStore,
       "SSL_CERT_FILE " + fifo + " cannot be used: not a regular file"},
      {"CA folder that is a file",
       secure.url(),
       {{"SSL_CERT_DIR", ca}},
       Mark::TrustStore,
       "SSL_CERT_DIR " + ca + " cannot be used: Not a directory"},
      {"refused connection",
       "http://127.0.0.1:" + std::to_string(closed_port),
       {},
       Mark::None,
       "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = send(client(c.env), get(c.url + "/ping"));
    ASSERT_FALSE(response);
    const auto& error = response.error();
    EXPECT_EQ(error.certificate_rejected, c.mark == Mark::Certificate) << chain(error);
    EXPECT_EQ(error.trust_store_unusable, c.mark == Mark::TrustStore) << chain(error);
    EXPECT_EQ(error.proxy_refusal, 0);
    EXPECT_FALSE(error.build_failure);
    EXPECT_NE(chain(error).find(c.text), std::string::npos) << chain(error);
  }
  // A plain request needs no certificates, so an unusable store is no fault there.
  const auto plain_answer = send(client({{"SSL_CERT_FILE", missing}}), get(plain.url() + "/ping"));
  ASSERT_TRUE(plain_answer) << chain(plain_answer.error());
  EXPECT_EQ(plain_answer->status, 200);

  // A proxy that wants credentials refuses the tunnel; to a plain request it
  // answers itself, with the same status.
  std::string why;
  auto proxy = testing::Proxy::start(why, "someone secret");
  if (!proxy) GTEST_SKIP() << why;
  const auto tunnel = send(client({{"https_proxy", proxy->url()}, {"SSL_CERT_FILE", ca}}),
                           get(secure.url() + "/ping"));
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error().proxy_refusal, 407) << chain(tunnel.error());
  const auto forwarded = send(client({{"http_proxy", proxy->url()}}), get(plain.url() + "/ping"));
  ASSERT_TRUE(forwarded) << chain(forwarded.error());
  EXPECT_EQ(forwarded->status, 407);
}

TEST_F(HttpTest, RedirectIsFollowedAndTheTokenStaysWithItsHost) {
  StandIn first;
  StandIn second;
  ScriptedResponse landing;
  landing.body = "landed";
  landing.headers = {{"X-Final", "yes"}};
  second.script("GET", "/landing", landing);
  first.script("GET", "/next", landing);
  first.redirect("GET", "/elsewhere", 302, second.url() + "/landing");
  first.redirect("GET", "/same-host", 307, first.url() + "/next");

  struct Case {
    const char* path;
    StandIn* target;
    bool keeps_token;
  };
  for (const auto& c : {Case{"/elsewhere", &second, false}, Case{"/same-host", &first, true}}) {
    SCOPED_TRACE(c.path);
    Request request = get(first.url() + c.path);
    request.headers = {{"Authorization", "Bearer secret-token"}};
    const auto response = send(client(), request);
    ASSERT_TRUE(response) << chain(response.error());
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "landed");
    EXPECT_EQ(response->header("X-Final"), "yes");
    EXPECT_EQ(response->header("Location"), std::nullopt);
    const auto arrived = c.target->requests().back();
    EXPECT_EQ(arrived.header("Authorization").has_value(), c.keeps_token);
  }
  for (const auto& r : first.requests())
    EXPECT_EQ(r.header("Authorization"), "Bearer secret-token") << r.target;
}

TEST_F(HttpTest, ProxiesFromTheEnvironment) {
  std::string why;
  auto proxy = testing::Proxy::start(why);
  if (!proxy) GTEST_SKIP() << why;
  testing::TempDir dir;
  const auto certs = testing::make_test_certificates(dir.path());
  ASSERT_TRUE(certs) << certs.error();
  StandIn plain;
  StandIn secure(*certs);
  plain.script("GET", "/ping", {});
  secure.script("GET", "/ping", {});

  // Plain http through the proxy: the proxy forwards and marks the request.
  struct Case {
    const char* name;
    EnvSnapshot env;
    bool proxied;
  };
  const Case cases[] = {
      {"http_proxy", {{"http_proxy", proxy->url()}}, true},
      {"HTTP_PROXY", {{"HTTP_PROXY", proxy->url()}}, true},
      {"HTTP_PROXY under CGI", {{"HTTP_PROXY", proxy->url()}, {"REQUEST_METHOD", "GET"}}, false},
      {"ALL_PROXY", {{"ALL_PROXY", proxy->url()}}, true},
      {"no_proxy", {{"http_proxy", proxy->url()}, {"no_proxy", "127.0.0.1"}}, false},
      {"https_proxy is not for http", {{"https_proxy", proxy->url()}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = send(client(c.env), get(plain.url() + "/ping"));
    ASSERT_TRUE(response) << chain(response.error());
    const auto via = plain.requests().back().header("Via");
    EXPECT_EQ(via.has_value(), c.proxied);
    if (via) {
      EXPECT_NE(via->find("tinyproxy"), std::string::npos);
    }
  }

  // https goes through a CONNECT tunnel; the origin's certificate is still checked.
  const EnvSnapshot env{{"https_proxy", proxy->url()}, {"SSL_CERT_FILE", certs->ca_file.string()}};
  const auto response = send(client(env), get(secure.url() + "/ping"));
  ASSERT_TRUE(response) << chain(response.error());
  EXPECT_EQ(response->status, 200);
  EXPECT_NE(proxy->log().find("CONNECT 127.0.0.1:" + std::to_string(secure.port())),
            std::string::npos)
      << proxy->log();
  const auto unverified =
      send(client({{"https_proxy", proxy->url()}}), get(secure.url() + "/ping"));
  EXPECT_FALSE(unverified);
}

TEST_F(HttpTest, MultipartSendsTheSharedBytesExactlyOnEveryAttempt) {
  StandIn service;
  service.script("POST", "/runs", {});
  // The rewind of a 307 makes curl read the file part a second time.
  service.redirect("POST", "/moved", 307, service.url() + "/runs");
  const auto bytes = std::make_shared<const ByteBuffer>(
      *ByteBuffer::copy_of(std::string("\0\r\n--x\xff binary\0", 15) + std::string(70000, 'z')));
  const auto c = client();

  auto make_request = [&](const std::string& path) {
    Request request = get(service.url() + path);
    request.method = Method::Post;
    request.headers = {{"Idempotency-Key", "key-1"}};
    request.form =
        MultipartForm{{FilePart{"package", "demo_1.0_amd64.deb", "application/octet-stream", bytes},
                       TextPart{"distros[]", "debian-12"}, TextPart{"distros[]", "ubuntu-24.04"},
                       TextPart{"command", "demo --version"}}};
    return request;
  };
  for (const auto* path : {"/runs", "/runs", "/moved"}) {
    const auto response = send(c, make_request(path));
    ASSERT_TRUE(response) << chain(response.error());
    EXPECT_EQ(response->status, 200);
  }

  std::vector<testing::RecordedRequest> uploads;
  for (const auto& r : service.requests()) {
    if (r.target == "/runs") uploads.push_back(r);
  }
  ASSERT_EQ(uploads.size(), 3u);
  // Each request gets a boundary of its own.
  EXPECT_NE(uploads[0].header("Content-Type"), uploads[1].header("Content-Type"));
  for (const auto& r : uploads) {
    ASSERT_EQ(r.parts.size(), 4u);
    EXPECT_EQ(r.parts[0].name, "package");
    EXPECT_EQ(r.parts[0].file_name, "demo_1.0_amd64.deb");
    EXPECT_EQ(r.parts[0].content_type, "application/octet-stream");
    EXPECT_TRUE(r.parts[0].content == bytes->view());
    EXPECT_EQ(r.parts[1].name, "distros[]");
    EXPECT_EQ(r.parts[1].content, "debian-12");
    EXPECT_EQ(r.parts[1].file_name, "");
    EXPECT_EQ(r.parts[2].content, "ubuntu-24.04");
    EXPECT_EQ(r.parts[3].name, "command");
    EXPECT_EQ(r.parts[3].content, "demo --version");
    EXPECT_EQ(r.header("Idempotency-Key"), "key-1");
    EXPECT_TRUE(r.header("Content-Length"));
    EXPECT_EQ(r.header("Transfer-Encoding"), std::nullopt);
    EXPECT_EQ(r.header("Content-Type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u);
  }
}

// A server that ignores `Expect: 100-continue` would stall each large upload,
// and one that refuses it would fail them all.
TEST_F(HttpTest, LargeBodiesGoOutWithoutExpect) {
  StandIn service;
  service.script("POST", "/runs", {});
  const std::string large(2 * 1024 * 1024 + 1, 'x');
  const auto c = client();
  Request form = get(service.url() + "/runs");
  form.method = Method::Post;
  form.form =
      MultipartForm{{FilePart{"package", "big.deb", "application/octet-stream",
                              std::make_shared<const ByteBuffer>(*ByteBuffer::copy_of(large))}}};
  Request raw = get(service.url() + "/runs");
  raw.method = Method::Post;
  raw.body = large;
  for (auto* request : {&form, &raw}) {
    const auto response = send(c, std::move(*request));
    ASSERT_TRUE(response) << chain(response.error());
  }
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("Expect"), std::nullopt);
  }
  EXPECT_EQ(requests[1].body, large);
  ASSERT_EQ(requests[0].parts.size(), 1u);
  EXPECT_EQ(requests[0].parts[0].content, large);
}

TEST_F(HttpTest, PathsAreSentAsGivenWithoutMergingDotSegments) {
  StandIn service;
  const std::string path = "/api/v1/runs/%2E%2E/../x/./%2E/report?format=junit";
  (void)send(client(), get(service.url() + path));
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, path);
}

// curl's eleventh redirect is no answer of the service.
TEST_F(HttpTest, ARedirectLoopIsATransportFailure) {
  StandIn service;
  service.redirect("GET", "/loop", 302, service.url() + "/loop");
  const auto response = send(client(), get(service.url() + "/loop"));
  ASSERT_FALSE(response) << response->status;
  EXPECT_FALSE(response.error().build_failure);
  EXPECT_EQ(chain(response.error()),
            "Number of redirects hit maximum amount: Maximum (10) redirects followed");
}

TEST_F(HttpTest, AnHttpsRequestFollowsHttpsRedirectsOnly) {
  testing::TempDir dir;
  const auto certs = testing::make_test_certificates(dir.path());
  ASSERT_TRUE(certs) << certs.error();
  StandIn plain;
  StandIn secure(*certs);
  StandIn other_secure(*certs);
  ScriptedResponse landing;
  landing.body = "landed";
  plain.script("GET", "/landing", landing);
  other_secure.script("GET", "/landing", landing);
  secure.redirect("GET", "/down", 301,
                  "http://user:pw@127.0.0.1:" + std::to_string(plain.port()) + "/landing");
  secure.redirect("GET", "/across", 302, other_secure.url() + "/landing");
  plain.redirect("GET", "/up", 302, other_secure.url() + "/landing");
  const auto c = client({{"SSL_CERT_FILE", certs->ca_file.string()}});

  const auto refused = send(c, get(secure.url() + "/down"));
  ASSERT_FALSE(refused) << refused->status;
  EXPECT_FALSE(refused.error().build_failure);
  EXPECT_EQ(chain(refused.error()),
            "refused the redirect to http://user:***@127.0.0.1:" + std::to_string(plain.port()) +
                "/landing: a request over https follows https "
                "redirects only");
  EXPECT_TRUE(plain.requests().empty());

  for (const auto& url : {secure.url() + "/across", plain.url() + "/up"}) {
    SCOPED_TRACE(url);
    const auto followed = send(c, get(url));
    ASSERT_TRUE(followed) << chain(followed.error());
    EXPECT_EQ(followed->body, "landed");
  }
}

TEST_F(HttpTest, ABodyPastItsCapEndsTheTransferAtTheCap) {
  StandIn service;
  ScriptedResponse big;
  big.body = std::string(64 << 10, 'b');
  big.body_repeats = 64;  // 4 MiB in all
  service.script("GET", "/big", big);
  struct Case {
    std::size_t cap;
    bool too_large;
    const char* message;
  };
  const auto c = client();
  for (const auto& t : {Case{std::size_t{1} << 20, true, "the answer is larger than 1 MiB"},
                        Case{100'000, true, "the answer is larger than 100000 bytes"},
                        Case{std::size_t{4} << 20, false, nullptr}}) {
    SCOPED_TRACE(t.cap);
    Request request = get(service.url() + "/big");
    request.max_body_bytes = t.cap;
    const auto response = send(c, request);
    ASSERT_TRUE(response) << chain(response.error());
    EXPECT_EQ(response->status, 200);
    if (!t.too_large) {
      EXPECT_FALSE(response->body_error);
      EXPECT_EQ(response->body.size(), t.cap);
      continue;
    }
    ASSERT_TRUE(response->body_error);
    EXPECT_TRUE(response->body_error->body_too_large);
    EXPECT_EQ(chain(*response->body_error), t.message);
    EXPECT_LE(response->body.size(), t.cap);
  }
}

// The headers' time is taken before the body's stall; the whole send waits it out.
TEST_F(HttpTest, HeadersCompleteIsTakenBeforeTheBody) {
  StandIn service;
  ScriptedResponse slow_body;
  slow_body.body = std::string(1000, 's');
  slow_body.stall_mid_body = std::chrono::seconds(2);
  service.script("GET", "/slow-body", slow_body);
  const auto started = std::chrono::steady_clock::now();
  const auto response = send(client(), get(service.url() + "/slow-body"));
  const auto done = std::chrono::steady_clock::now();
  ASSERT_TRUE(response) << chain(response.error());
  EXPECT_FALSE(response->body_error);
  EXPECT_GE(response->headers_complete, started);
  EXPECT_GE(done - response->headers_complete, std::chrono::seconds(1));
}

}  // namespace
}  // namespace zoravel::http

namespace zoravel::http {
namespace {

Request upload(const std::string& url, std::size_t bytes) {
  Request request;
  request.url = url;
  request.method = Method::Post;
  request.form = MultipartForm{{FilePart{
      "package", "p.deb", "application/octet-stream",
      std::make_shared<const ByteBuffer>(*ByteBuffer::copy_of(std::string(bytes, 'p')))}}};
  return request;
}

// A peer that takes the head and then not one byte of the body: far more
// than the sockets' buffers hold, so the body stops moving. The limit is the
// test's, and nothing but the watch ends the send.
TEST_F(HttpTest, ABodyThatStopsMovingFailsTheSendAtItsStallLimit) {
  StandIn service;
  ScriptedResponse held{201, {}, "{}"};
  held.body_gate = service.gate();  // opened only when the service closes
  service.script("POST", "/runs", held);
  Request request = upload(service.url() + "/runs", std::size_t{48} << 20);
  request.stall_timeout = std::chrono::milliseconds(300);
  request.timeout = std::chrono::minutes(30);
  const auto response = send(client(), request);
  ASSERT_FALSE(response);
  EXPECT_EQ(chain(response.error()), "the request body stalled: no byte went out for 300ms");
  EXPECT_FALSE(response.error().unanswered);
}

// Once the caller's time is up (here before the send: only the wait for the
// answer is left), a body all sent gets the overtime's wait for its answer
// and no more; the stall limit of a body that moved to its end plays no part.
TEST_F(HttpTest, AnAnswerOverdueAfterTheTimeIsUpFailsTheSend) {
  StandIn service;
  ScriptedResponse held{201, {}, "{}"};
  held.gate = service.gate();  // opened only when the service closes
  service.script("POST", "/runs", held);
  Request request = upload(service.url() + "/runs", 1000);
  request.stall_timeout = std::chrono::minutes(5);
  request.timeout = std::chrono::minutes(30);
  request.overtime = Overtime{std::chrono::steady_clock::now(), std::chrono::milliseconds(300)};
  const auto response = send(client(), request);
  ASSERT_FALSE(response);
  EXPECT_EQ(chain(response.error()),
            "no answer came within 300ms of the end of the request, after its time was up");
  EXPECT_TRUE(response.error().unanswered);
  ASSERT_EQ(service.requests().size(), 1U);
  EXPECT_EQ(service.requests()[0].parts.at(0).content.size(), 1000U);
}

// The service resets a kept connection as the upload arrives on it. curl's
// own answer is to send the whole body again on a new connection; once the
// caller's time is up, it is not sent again.
TEST_F(HttpTest, AResetKeptConnectionIsNotSentAgainOnceTheTimeIsUp) {
  struct Case {
    const char* name;
    std::optional<Overtime> overtime;
    std::size_t uploads;  // that reached the service
  };
  const Case cases[] = {
      {"time left", std::nullopt, 2},
      {"time up", Overtime{std::chrono::steady_clock::now(), std::chrono::minutes(5)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn service;
    service.script("GET", "/ping", {});
    ScriptedResponse reset;
    reset.reset = true;
    service.script("POST", "/runs", reset);
    service.script("POST", "/runs", {201, {}, "{}"});
    const auto kept = client();
    ASSERT_TRUE(send(kept, get(service.url() + "/ping")));
    Request request = upload(service.url() + "/runs", 70000);
    request.overtime = c.overtime;
    const auto response = send(kept, request);
    std::size_t uploads = 0;
    for (const auto& r : service.requests()) uploads += r.method == "POST" ? 1 : 0;
    EXPECT_EQ(uploads, c.uploads);
    if (c.uploads == 2) {
      ASSERT_TRUE(response) << chain(response.error());
      EXPECT_EQ(response->status, 201);
      continue;
    }
    ASSERT_FALSE(response);
    EXPECT_EQ(chain(response.error()),
              "the connection closed before an answer came: the request is not sent again once "
              "its time is up");
    EXPECT_TRUE(response.error().unanswered);
  }
}

}  // namespace
}  // namespace zoravel::http
