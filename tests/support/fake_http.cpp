/*
 * Implements the scripted HTTP fake and helpers for reading what tests sent. The FakeAnswer
 * factories build outcomes that FakeHttp::send hands out front-first, each one once. send stores
 * the request before answering, so requests() lists even a request whose answer throws or is
 * missing.
 */
#include "support/fake_http.h"

#include <new>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "util/text.h"

namespace zoravel::testing {

FakeAnswer FakeAnswer::reply(long status, http::Headers headers, std::string body) {
  http::Response response;
  response.status = status;
  response.headers = std::move(headers);
  response.body = std::move(body);
  return {std::move(response)};
}

FakeAnswer FakeAnswer::cut_body(long status, std::string partial, std::string message) {
  auto answer = reply(status, {}, std::move(partial));
  // The response keeps its status and partial body, and body_error marks where the body broke off.
  // It has no causes and sets the same flag as failure().
  answer.outcome->body_error = http::TransportError{std::move(message), {}, false};
  return answer;
}

FakeAnswer FakeAnswer::failure(std::string message, std::vector<std::string> causes) {
  return {tl::unexpected(http::TransportError{std::move(message), std::move(causes), false})};
}

FakeAnswer FakeAnswer::unbuildable(std::string message) {
  return {tl::unexpected(http::TransportError{std::move(message), {}, true})};
}

FakeAnswer FakeAnswer::out_of_memory() {
  FakeAnswer answer = unbuildable("out of memory");
  answer.throws = true;
  return answer;
}

asio::awaitable<tl::expected<http::Response, http::TransportError>> FakeHttp::send(
    http::Request request) {
  // The URL is copied before the request moves into requests_, so the failure message below can
  // use it.
  const std::string url = request.url;
  requests_.push_back(std::move(request));
  // while_sent sees the stored copy, after it joined requests_ but before an answer is taken.
  if (while_sent) while_sent(requests_.back());
  if (answers_.empty()) {
    ADD_FAILURE() << "no answer scripted for request " << requests_.size() << ": " << url;
    co_return tl::unexpected(http::TransportError{"no answer scripted", {}, true});
  }
  auto answer = std::move(answers_.front());
  answers_.pop_front();
  // The answer is popped before the throw, so a retry after bad_alloc gets the next scripted
  // answer.
  if (answer.throws) throw std::bad_alloc();
  co_return std::move(answer.outcome);
}

ApiClient fake_api_client(std::shared_ptr<FakeHttp> http, bool debug) {
  ApiClient client;
  client.base_url = "https://api.test/api/v1";
  client.token = "tok";
  client.timing.retry_base = Duration::zero();
  client.timing.busy_wait = Duration::zero();
  client.http = std::move(http);
  client.debug = debug;
  return client;
}

std::optional<std::string> header_of(const http::Request& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    // Both sides are lowered, so "content-type" matches "Content-Type"; the first matching header
    // wins.
    if (ascii_lower(key) == ascii_lower(name)) return value;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> text_parts(const http::MultipartForm& form) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& part : form.parts) {
    if (const auto* text = std::get_if<http::TextPart>(&part))
      out.emplace_back(text->name, text->value);
  }
  return out;
}

}  // namespace zoravel::testing
