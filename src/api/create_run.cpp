#include "api/create_run.h"

#include <chrono>
#include <utility>

#include "api/operations.h"
#include "util/text.h"

namespace zoravel {
namespace {

// Large packages over slow links need far longer than the other operations.
constexpr std::chrono::seconds k_upload_timeout{1800};

constexpr std::string_view k_package_content_type = "application/octet-stream";

void add_text(http::MultipartForm& form, std::string name,
              const std::optional<std::string>& value) {
  if (value) form.parts.emplace_back(http::TextPart{std::move(name), *value});
}

}  // namespace

http::MultipartForm create_run_form(const CreateRunRequest& request) {
  http::MultipartForm form;
  form.parts.emplace_back(http::FilePart{"package", request.file_name,
                                         std::string(k_package_content_type), request.content});
  for (const auto& distro : request.distros)
    form.parts.emplace_back(http::TextPart{"distros[]", distro});
  add_text(form, "command", request.command);
  add_text(form, "name", request.name);
  add_text(form, "description", request.description);
  // The run id and attempt only feed the idempotency key; the service is not sent them.
  if (const auto& ci = request.ci) {
    form.parts.emplace_back(http::TextPart{"ci[provider]", ci->provider});
    add_text(form, "ci[repo]", ci->repo);
    add_text(form, "ci[ref]", ci->ref);
    add_text(form, "ci[sha]", ci->sha);
    add_text(form, "ci[run_url]", ci->run_url);
  }
  return form;
}

bool is_replayed(std::optional<std::string_view> header_value) {
  return header_value && ascii_lower(*header_value) == "true";
}

asio::awaitable<tl::expected<CreatedRun, ApiError>> create_run(const ApiClient& client,
                                                               CreateRunRequest request,
                                                               RetryPolicy policy) {
  const std::string url = client.base_url + "/runs";
  // A new form per attempt (and with it a new boundary), all sharing one file buffer.
  const RequestMaker make_request = [&request](const std::string& attempt_url) {
    http::Request r;
    r.method = http::Method::Post;
    r.url = attempt_url;
    r.headers.emplace_back("Idempotency-Key", request.key);
    r.form = create_run_form(request);
    r.timeout = k_upload_timeout;
    return r;
  };
  // The upload keeps its own limit whatever the caller's deadline; a run
  // created late is still the user's.
  policy.attempts_outlast_deadline = true;
  auto response = co_await send_with_retry(client, url, make_request, policy);
  if (!response) {
    auto error = std::move(response.error());
    if (auto* net = std::get_if<ApiError::Network>(&error.kind); net != nullptr && net->unanswered)
      net->text += "; the service may have created the run";
    co_return tl::unexpected(std::move(error));
  }

  const bool replayed = is_replayed(response->header("idempotent-replayed"));
  auto tree = read_json_body(*response);
  if (!tree) co_return tl::unexpected(std::move(tree.error()));
  auto run = run_from_value(*tree);
  if (!run) co_return tl::unexpected(ApiError::decode(std::move(run.error())));
  if (run->id.empty()) co_return tl::unexpected(ApiError::decode("run without id"));
  co_return CreatedRun{std::move(*run), std::move(*tree), replayed};
}

}  // namespace zoravel
