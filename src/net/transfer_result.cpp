#include "net/transfer_result.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "util/url.h"

namespace zoravel::http::detail {
namespace {

// curl's detail usually repeats its summary at the end; the chain shows it once.
std::string detail_without_summary(std::string detail, std::string_view summary) {
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  const std::string suffix = ": " + std::string(summary);
  if (detail.size() > suffix.size() && detail.ends_with(suffix))
    detail.resize(detail.size() - suffix.size());
  return detail == summary ? std::string() : detail;
}

// Marks the failures that a resend would only meet again.
void classify(Transfer& t, CURLcode result, TransportError& error) {
  if (result == CURLE_PEER_FAILED_VERIFICATION) error.certificate_rejected = true;
  if (result == CURLE_OUT_OF_MEMORY) error.out_of_memory = true;
  if (result == CURLE_SSL_CACERT_BADFILE) {
    error.trust_store_unusable = true;
    error.causes.insert(error.causes.begin(), error.message);
    if (!t.trust_store_text.empty()) {
      error.message = t.trust_store_text + " cannot be used";
    } else {
      // Nothing on the network failed: this machine has no trusted
      // certificates to check the peer with.
      error.no_system_trust_store = true;
      error.message = "the system's trust store cannot be used";
    }
  }
  // Set once a proxy answered CONNECT; a refusal keeps the tunnel shut.
  long connect_code = 0;
  if (curl_easy_getinfo(t.easy.get(), CURLINFO_HTTP_CONNECTCODE, &connect_code) == CURLE_OK &&
      connect_code >= 400 && connect_code <= 499) {
    error.proxy_refusal = connect_code;
  }
}

curl_off_t time_info(CURL* easy, CURLINFO info) {
  curl_off_t value = 0;
  return curl_easy_getinfo(easy, info, &value) == CURLE_OK ? value : 0;
}

// Which step the time ran out in: curl notes the time each step ended, and
// the first one without a time is the one still going. Once the request is
// under way (on a new connection or one kept from before, whose connect
// time stays 0) it is the transfer.
std::string timed_out_text(Transfer& t, long long milliseconds) {
  CURL* easy = t.easy.get();
  const char* step = "Transfer";
  if (!t.began) {
    step = "Waiting for a free connection";
  } else if (time_info(easy, CURLINFO_PRETRANSFER_TIME_T) == 0) {
    if (time_info(easy, CURLINFO_NAMELOOKUP_TIME_T) == 0) {
      step = "Resolving";
    } else if (time_info(easy, CURLINFO_CONNECT_TIME_T) == 0) {
      step = "Connection";
    } else if (t.tls && time_info(easy, CURLINFO_APPCONNECT_TIME_T) == 0) {
      step = "TLS handshake";
    }
  }
  std::string text =
      std::string(step) + " timed out after " + std::to_string(milliseconds) + " milliseconds";
  if (step == std::string_view("Transfer"))
    text += " with " + std::to_string(t.response.body.size()) + " bytes received";
  return text;
}

TransportError transfer_error(Transfer& t, CURLcode result) {
  // curl would have sent the body again on a new connection.
  if (result == CURLE_SEND_FAIL_REWIND && t.rewind_refused) {
    TransportError error{"the connection closed before an answer came", {}, false};
    error.causes.emplace_back("the request is not sent again once its time is up");
    error.unanswered = true;
    return error;
  }
  // Out of descriptors here, not refused over there.
  if (result == CURLE_COULDNT_CONNECT && (t.socket_errno == EMFILE || t.socket_errno == ENFILE))
    return TransportError{"too many open files", {}, false};
  TransportError error{curl_easy_strerror(result), {}, false};
  std::string detail = t.error_buffer;
  if (result == CURLE_OPERATION_TIMEDOUT) {
    const long long elapsed = t.limit_reached
                                  ? static_cast<long long>(t.limit_elapsed.count())
                                  : time_info(t.easy.get(), CURLINFO_TOTAL_TIME_T) / 1000;
    detail = timed_out_text(t, elapsed);
  }
  detail = detail_without_summary(std::move(detail), error.message);
  // curl's detail ("Could not resolve host: NAME") says what its summary
  // says, and more.
  const bool detail_says_all =
      result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_RESOLVE_PROXY;
  if (detail_says_all && !detail.empty()) {
    error.message = std::move(detail);
  } else if (!detail.empty()) {
    error.causes.push_back(std::move(detail));
  }
  long os_errno = 0;
  if (curl_easy_getinfo(t.easy.get(), CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
    auto os_text = std::system_category().message(static_cast<int>(os_errno));
    const std::string& last = error.causes.empty() ? error.message : error.causes.back();
    if (last.find(os_text) == std::string::npos) error.causes.push_back(std::move(os_text));
  }
  classify(t, result, error);
  return error;
}

// After a redirect curl's URL is the target it refused to follow.
TransportError refused_redirect(Transfer& t) {
  char* target = nullptr;
  (void)curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &target);  // "?" when unknown
  return TransportError{
      "refused the redirect to " + mask_url(target ? target : "?"),
      {t.https_only_redirects ? "a request over https follows https redirects only"
                              : "only http and https redirects are followed"},
      false};
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t k_mib = std::size_t{1} << 20;
  if (bytes % k_mib == 0) return std::to_string(bytes / k_mib) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

TransportError out_of_memory() {
  TransportError error{"out of memory", {}, false};
  error.out_of_memory = true;
  return error;
}

tl::expected<Response, TransportError> finish_transfer(Transfer& t, CURLcode result) {
  // Whatever had arrived, the transfer could not go on: no answer to read.
  if (t.refused) return tl::unexpected(out_of_memory());
  long status = 0;
  if (const CURLcode rc = curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
      rc != CURLE_OK) {
    return tl::unexpected(TransportError{curl_easy_strerror(rc), {}, false});
  }
  if (result == CURLE_OK) {
    t.response.status = status;
    return std::move(t.response);
  }
  long redirects = 0;
  (void)curl_easy_getinfo(t.easy.get(), CURLINFO_REDIRECT_COUNT, &redirects);  // 0 when unknown
  // The redirect curl stopped at is no final answer, whatever its status.
  if (result == CURLE_TOO_MANY_REDIRECTS) return tl::unexpected(transfer_error(t, result));
  if (result == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0)
    return tl::unexpected(refused_redirect(t));
  // Every redirect curl followed ended one block of headers. One block more
  // means the last response's status and headers did arrive, so the failure
  // hit its body: the response is returned with the body error.
  if (t.final_header_blocks > redirects && status > 0) {
    t.response.status = status;
    if (t.body_over_cap) {
      t.response.body_error = TransportError{
          "the answer is larger than " + size_text(t.max_body_bytes), {}, false, true};
    } else {
      t.response.body_error = transfer_error(t, result);
    }
    return std::move(t.response);
  }
  return tl::unexpected(transfer_error(t, result));
}

tl::expected<Response, TransportError> finish_at_limit(Transfer& t) {
  t.limit_reached = true;
  return finish_transfer(t, CURLE_OPERATION_TIMEDOUT);
}

}  // namespace zoravel::http::detail
