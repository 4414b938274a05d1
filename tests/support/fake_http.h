#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "api/client.h"
#include "net/http.h"

namespace zoravel::testing {

// One scripted outcome of a send: a whole response, a response whose body was
// cut short, or a transport failure without any response.
struct FakeAnswer {
  static FakeAnswer reply(long status, http::Headers headers = {}, std::string body = {});
  // The status and headers arrived, then the body broke off after `partial`.
  static FakeAnswer cut_body(long status, std::string partial, std::string message);
  static FakeAnswer failure(std::string message, std::vector<std::string> causes = {});
  // The request could not be built, so nothing left.
  static FakeAnswer unbuildable(std::string message);
  // The system has no memory for the send: it throws std::bad_alloc.
  static FakeAnswer out_of_memory();

  tl::expected<http::Response, http::TransportError> outcome;
  bool throws = false;
};

// An http::Client in memory: it records every request it is asked to send
// and answers each from its queue, in order, at once. No socket is opened
// and no clock is read, so what a test sees does not depend on the machine.
// A send beyond the script fails the test and gets the failure of a request
// that could not be built, which no caller retries: a loop that asks again
// and again ends at once instead of spinning on unscripted answers.
class FakeHttp final : public http::Client {
 public:
  void push(FakeAnswer answer) { answers_.push_back(std::move(answer)); }
  void reply(long status, http::Headers headers = {}, std::string body = {}) {
    push(FakeAnswer::reply(status, std::move(headers), std::move(body)));
  }

  // Runs as each request is sent, before it is answered: what happens while
  // a request is under way (say, the deadline passing), with no clock.
  std::function<void(const http::Request&)> while_sent;

  const std::vector<http::Request>& requests() const { return requests_; }
  std::size_t unanswered() const { return answers_.size(); }

  asio::awaitable<tl::expected<http::Response, http::TransportError>> send(
      http::Request request) override;

 private:
  std::deque<FakeAnswer> answers_;
  std::vector<http::Request> requests_;
};

// An ApiClient for "https://api.test" on the fake, with retry and busy waits
// of zero so that retried requests cost no time.
ApiClient fake_api_client(std::shared_ptr<FakeHttp> http, bool debug = false);

// The first value of a request header, name compared without regard to ASCII case.
std::optional<std::string> header_of(const http::Request& request, std::string_view name);

// The text parts of a multipart form as name and value, in order.
std::vector<std::pair<std::string, std::string>> text_parts(const http::MultipartForm& form);

}  // namespace zoravel::testing
