#pragma once

// How a finished transfer becomes a Response or a TransportError. Internal to
// the HTTP layer.

#include <curl/curl.h>
#include <tl/expected.hpp>

#include "net/curl_request.h"
#include "net/http.h"

namespace zoravel::http::detail {

// The outcome of a transfer that curl finished with `result`.
tl::expected<Response, TransportError> finish_transfer(Transfer& transfer, CURLcode result);

// The outcome of a transfer that the client's own timer ended at its limit,
// with curl still working on it.
tl::expected<Response, TransportError> finish_at_limit(Transfer& transfer);

// The failure of a callback that could not get the memory it needed.
TransportError out_of_memory();

}  // namespace zoravel::http::detail
