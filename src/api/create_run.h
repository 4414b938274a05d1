#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "api/client.h"
#include "api/errors.h"
#include "api/json.h"
#include "api/records.h"
#include "api/retry.h"
#include "config/ci_info.h"
#include "net/http.h"
#include "util/byte_buffer.h"

namespace zoravel {

// Everything one upload sends; the same for every attempt.
struct CreateRunRequest {
  std::string file_name;  // the package's display name
  // Retries reuse the buffer: the file is read once, whatever the number of attempts.
  std::shared_ptr<const ByteBuffer> content;
  std::vector<std::string> distros;  // presets and keys, in the order given
  std::string key;                   // Idempotency-Key
  std::optional<std::string> command;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<CiInfo> ci;
};

struct CreatedRun {
  Run run;
  JsonValue tree;
  bool replayed = false;  // the service answered with a run made earlier for the same key
};

// POST /runs as a multipart form. Only the sending is retried (by the
// caller's policy); reading the answer happens once.
asio::awaitable<tl::expected<CreatedRun, ApiError>> create_run(const ApiClient& client,
                                                               CreateRunRequest request,
                                                               RetryPolicy policy);

// The form of one attempt: the file part first, then the text parts of the
// values that are present.
http::MultipartForm create_run_form(const CreateRunRequest& request);

// The value of `idempotent-replayed` marks a replay only when it is exactly
// "true" in any letter case.
bool is_replayed(std::optional<std::string_view> header_value);

}  // namespace zoravel
