#include "net/curl_request.h"

#include <dirent.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "net/curl_guard.h"
#include "net/http_env.h"
#include "util/fd_io.h"

namespace zoravel::http::detail {
namespace {

constexpr long k_max_redirects = 10;
constexpr long k_upload_buffer = 256L * 1024;

TransportError build_error(std::string message) {
  return TransportError{std::move(message), {}, true};
}

// Sets options in order and keeps the first failure, so each group below
// reads as a plain list while every result is still checked.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}

  template <typename T>
  Options& set(CURLoption option, T value) {
    if (result_ == CURLE_OK) result_ = curl_easy_setopt(easy_, option, value);
    return *this;
  }
  CURLcode result() const { return result_; }

 private:
  CURL* easy_;
  CURLcode result_ = CURLE_OK;
};

// Header names are tokens; a value with a line break would smuggle in
// another header.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7f && c != ':' && c != '(' && c != ')' && c != ',' && c != ';' &&
           c != '"' && c != '/' && c != '[' && c != ']' && c != '?' && c != '=' && c != '{' &&
           c != '}' && c != '<' && c != '>' && c != '@' && c != '\\';
  });
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The URL as curl will parse it; returns its lower-case scheme.
tl::expected<std::string, TransportError> check_url(const std::string& url) {
  if (url.find('\0') != std::string::npos)
    return tl::unexpected(build_error("URL contains a NUL byte"));
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return tl::unexpected(build_error("out of memory"));
  if (const auto rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return tl::unexpected(build_error(curl_url_strerror(rc)));
  }
  char* scheme = nullptr;
  if (const auto rc = curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0); rc != CURLUE_OK) {
    return tl::unexpected(build_error(curl_url_strerror(rc)));
  }
  std::string result(scheme);
  curl_free(scheme);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// What curl takes for a failed write, whatever the count it offered.
constexpr std::size_t k_write_failed = 0;

// Runs a callback of `t` for curl; see `guarded`.
template <typename Result, typename Body>
Result for_transfer(Transfer& t, Result refusal, Body&& body) noexcept {
  return guarded(
      refusal, [&t]() noexcept { t.refused = true; }, std::forward<Body>(body));
}

// A short count makes curl end the transfer at once, so no byte past the
// cap is ever held.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  return for_transfer(*transfer, k_write_failed, [&] {
    auto& body = transfer->response.body;
    const std::size_t n = size * count;
    if (n > transfer->max_body_bytes - body.size()) {
      transfer->body_over_cap = true;
      return k_write_failed;
    }
    body.append(data, n);
    return n;
  });
}

std::string_view trim_line(std::string_view s) {
  while (!s.empty() &&
         (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Called once per header line of every response curl reads, redirects and
// interim responses included; a status line starts a new block, so only the
// last response's headers remain.
void read_header_line(Transfer* transfer, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    transfer->response.headers.clear();
    transfer->in_header_block = true;
    transfer->block_status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      long status = 0;
      for (auto i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
      }
      transfer->block_status = status;
    }
  } else if (line == "\r\n" || line == "\n") {
    if (transfer->in_header_block && transfer->block_status >= 200) {
      ++transfer->final_header_blocks;
      transfer->response.headers_complete = std::chrono::steady_clock::now();
    }
    transfer->in_header_block = false;
  } else if (transfer->in_header_block) {
    auto& headers = transfer->response.headers;
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      // An obsolete folded line continues the previous value.
      headers.back().second += ' ';
      headers.back().second += trim_line(line);
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(trim_line(line.substr(colon + 1))));
    }
  }
}

std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  return for_transfer(*transfer, k_write_failed, [&] {
    read_header_line(transfer, std::string_view(data, size * count));
    return size * count;
  });
}

std::size_t read_file_part(char* buffer, std::size_t size, std::size_t count, void* arg) {
  auto* source = static_cast<FileSource*>(arg);
  return for_transfer(*source->transfer, static_cast<std::size_t>(CURL_READFUNC_ABORT), [&] {
    const auto& data = *source->data;
    const auto n = std::min(size * count, data.size() - source->position);
    std::memcpy(buffer, data.data() + source->position, n);
    source->position += n;
    return n;
  });
}

// curl seeks back only to send the body again, on a new connection or after
// a redirect; once the caller's time is up, that is the caller's decision.
int seek_file_part(void* arg, curl_off_t offset, int origin) {
  auto* source = static_cast<FileSource*>(arg);
  return for_transfer(*source->transfer, CURL_SEEKFUNC_FAIL, [&] {
    if (source->transfer->overtime_began(std::chrono::steady_clock::now())) {
      source->transfer->rewind_refused = true;
      return CURL_SEEKFUNC_FAIL;
    }
    const auto size = static_cast<curl_off_t>(source->data->size());
    curl_off_t base = 0;
    if (origin == SEEK_CUR) base = static_cast<curl_off_t>(source->position);
    if (origin == SEEK_END) base = size;
    const auto target = base + offset;
    if (target < 0 || target > size) return CURL_SEEKFUNC_FAIL;
    source->position = static_cast<std::size_t>(target);
    return CURL_SEEKFUNC_OK;
  });
}

// Bytes handed to the socket are the only sign of a peer that takes the body.
int note_progress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  return for_transfer(*t, 1, [&] {
    if (ulnow != t->uploaded) {
      t->uploaded = ulnow;
      t->body_moved = std::chrono::steady_clock::now();
    }
    if (!t->sends_body) return 0;
    if (ultotal > 0 && ulnow >= ultotal) {
      if (t->body_sent) return 0;
      t->body_sent = t->body_moved;
      if (t->on_body_sent) t->on_body_sent();
    } else {
      t->body_sent.reset();  // sent again from the start
    }
    return 0;
  });
}

// The socket as curl would open it, with the reason kept when it cannot be.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* transfer = static_cast<Transfer*>(user);
  return for_transfer(*transfer, CURL_SOCKET_BAD, [&] {
    mark_begun(*transfer);
    const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
    if (fd == CURL_SOCKET_BAD) transfer->socket_errno = errno;
    return fd;
  });
}

// curl calls these once the transfer has left its queue for a connection:
// before looking up a host it has not cached, and before sending the
// request on a connection, a kept one too (a new one also opens a socket).
int resolver_started(void*, void*, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  return for_transfer(*transfer, 1, [&] {
    mark_begun(*transfer);
    return 0;
  });
}
int request_ready(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  return for_transfer(*transfer, static_cast<int>(CURL_PREREQFUNC_ABORT), [&] {
    mark_begun(*transfer);
    return static_cast<int>(CURL_PREREQFUNC_OK);
  });
}

// Paths go out as given: a run id sent as "%2E%2E" must not be merged with
// its neighbours. A request that starts on https never falls back to http.
CURLcode set_common(Options& o, Transfer& t, const ClientOptions& options, CURLSH* share) {
  return o.set(CURLOPT_PRIVATE, static_cast<void*>(&t))
      .set(CURLOPT_SHARE, share)
      .set(CURLOPT_ERRORBUFFER, t.error_buffer)
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))
      .set(CURLOPT_PATH_AS_IS, 1L)
      .set(CURLOPT_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_REDIR_PROTOCOLS_STR, t.https_only_redirects ? "https" : "http,https")
      .set(CURLOPT_FOLLOWLOCATION, 1L)
      .set(CURLOPT_MAXREDIRS, k_max_redirects)
      .set(CURLOPT_USERAGENT, options.user_agent.c_str())
      .set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()))
      .set(CURLOPT_WRITEFUNCTION, &write_body)
      .set(CURLOPT_WRITEDATA, static_cast<void*>(&t))
      .set(CURLOPT_HEADERFUNCTION, &read_header)
      .set(CURLOPT_HEADERDATA, static_cast<void*>(&t))
      .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
      .set(CURLOPT_OPENSOCKETFUNCTION, &open_socket)
      .set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&t))
      .set(CURLOPT_RESOLVER_START_FUNCTION, &resolver_started)
      .set(CURLOPT_RESOLVER_START_DATA, static_cast<void*>(&t))
      .set(CURLOPT_PREREQFUNCTION, &request_ready)
      .set(CURLOPT_PREREQDATA, static_cast<void*>(&t))
      // A transfer that ends while its name is still being looked up leaves
      // the resolver's thread to finish alone instead of waiting for it: the
      // wait would hold the event loop, and every other transfer, for as long
      // as the system resolver takes to give up.
      .set(CURLOPT_QUICK_EXIT, 1L)
      .result();
}

// Verification is never switched off; a trust store from the environment
// replaces the system one, for the origin and for an https proxy alike.
CURLcode set_tls(Options& o, Transfer& t, const ClientSettings& settings) {
  const TrustStore& store = settings.trust_store;
  o.set(CURLOPT_SSL_VERIFYPEER, 1L)
      .set(CURLOPT_SSL_VERIFYHOST, 2L)
      .set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L)
      .set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!store.replaces_system()) return o.result();
  const char* dir = store.ca_dir ? store.ca_dir->c_str() : nullptr;
  o.set(CURLOPT_CAINFO, static_cast<const char*>(nullptr))
      .set(CURLOPT_CAPATH, dir)
      .set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr))
      .set(CURLOPT_PROXY_CAPATH, dir);
  if (settings.ca_file_bytes) {
    // The transfer holds the bytes for as long as its handle points at them.
    t.ca_file_bytes = settings.ca_file_bytes;
    curl_blob blob{const_cast<char*>(t.ca_file_bytes->data()), t.ca_file_bytes->size(),
                   CURL_BLOB_NOCOPY};
    o.set(CURLOPT_CAINFO_BLOB, &blob).set(CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }
  return o.result();
}

// Always set explicitly: an empty proxy means none, and curl's own reading of
// the environment never applies.
CURLcode set_proxy(Options& o, const ProxyChoice& choice) {
  return o.set(CURLOPT_PROXY, choice.proxy.c_str())
      .set(CURLOPT_NOPROXY, choice.no_proxy.c_str())
      .result();
}

tl::expected<void, TransportError> set_form(Options& o, Transfer& t, const MultipartForm& form) {
  t.mime.reset(curl_mime_init(t.easy.get()));
  if (!t.mime) return tl::unexpected(build_error("out of memory"));
  for (const auto& item : form.parts) {
    curl_mimepart* part = curl_mime_addpart(t.mime.get());
    if (!part) return tl::unexpected(build_error("out of memory"));
    CURLcode rc = CURLE_OK;
    if (const auto* text = std::get_if<TextPart>(&item)) {
      rc = curl_mime_name(part, text->name.c_str());
      if (rc == CURLE_OK) rc = curl_mime_data(part, text->value.data(), text->value.size());
    } else {
      const auto& file = std::get<FilePart>(item);
      auto source = std::make_unique<FileSource>();
      source->transfer = &t;
      source->data = file.data ? file.data : std::make_shared<const ByteBuffer>();
      rc = curl_mime_name(part, file.name.c_str());
      if (rc == CURLE_OK) rc = curl_mime_filename(part, file.file_name.c_str());
      if (rc == CURLE_OK && !file.content_type.empty())
        rc = curl_mime_type(part, file.content_type.c_str());
      if (rc == CURLE_OK) {
        rc = curl_mime_data_cb(part, static_cast<curl_off_t>(source->data->size()), &read_file_part,
                               &seek_file_part, nullptr, source.get());
      }
      t.files.push_back(std::move(source));
    }
    if (rc != CURLE_OK) return tl::unexpected(build_error(curl_easy_strerror(rc)));
  }
  // Each piece costs a callback, a copy call and a socket wait; past 256 KiB
  // the upload benchmark shows no gain, only memory.
  o.set(CURLOPT_UPLOAD_BUFFERSIZE, k_upload_buffer);
  if (const auto rc = o.set(CURLOPT_MIMEPOST, t.mime.get()).result(); rc != CURLE_OK) {
    return tl::unexpected(build_error(curl_easy_strerror(rc)));
  }
  return {};
}

// A body or a form makes curl post; any other method name then replaces
// POST on the request line, and redirects keep curl's own method rules.
tl::expected<void, TransportError> set_method_and_body(Options& o, Transfer& t, Request& request) {
  if (request.form && request.body) {
    return tl::unexpected(build_error("a request cannot carry both a body and a form"));
  }
  const bool has_payload = request.form || request.body || request.method == Method::Post;
  if (request.form) {
    if (auto r = set_form(o, t, *request.form); !r) return r;
  } else if (has_payload) {
    t.body = request.body ? std::move(*request.body) : std::string();
    o.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()))
        .set(CURLOPT_POSTFIELDS, t.body.c_str());
  } else {
    o.set(CURLOPT_HTTPGET, 1L);
  }
  if (request.method != Method::Post && (has_payload || request.method != Method::Get)) {
    o.set(CURLOPT_CUSTOMREQUEST, std::string(method_name(request.method)).c_str());
  }
  if (const auto rc = o.result(); rc != CURLE_OK)
    return tl::unexpected(build_error(curl_easy_strerror(rc)));
  return {};
}

tl::expected<void, TransportError> set_watch(Options& o, Transfer& t, const Request& request) {
  t.stall_timeout = request.stall_timeout;
  t.overtime = request.overtime;
  t.sends_body = t.mime != nullptr || !t.body.empty();
  if (t.stall_timeout.count() <= 0 && !t.overtime) return {};
  o.set(CURLOPT_NOPROGRESS, 0L)
      .set(CURLOPT_XFERINFOFUNCTION, &note_progress)
      .set(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
  if (const auto rc = o.result(); rc != CURLE_OK)
    return tl::unexpected(build_error(curl_easy_strerror(rc)));
  return {};
}

tl::expected<void, TransportError> set_headers(Options& o, Transfer& t, const Request& request) {
  bool has_content_type = false;
  auto append = [&t](const std::string& line) {
    curl_slist* next = curl_slist_append(t.header_list.get(), line.c_str());
    if (!next) return false;
    (void)t.header_list.release();
    t.header_list.reset(next);
    return true;
  };
  std::string line;  // one buffer for every line: curl copies each
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name))
      return tl::unexpected(build_error("invalid header name \"" + name + "\""));
    if (!valid_header_value(value)) {
      return tl::unexpected(
          build_error("the value of header " + name + " holds a line break or NUL"));
    }
    has_content_type = has_content_type || same_header_name(name, "Content-Type");
    // "Name;" is curl's way of sending a header with an empty value.
    line.assign(name);
    if (value.empty()) {
      line += ';';
    } else {
      line.append(": ").append(value);
    }
    if (!append(line)) return tl::unexpected(build_error("out of memory"));
  }
  // A raw body goes out as given, without curl's form-urlencoded default.
  if (request.body && !has_content_type && !append("Content-Type:")) {
    return tl::unexpected(build_error("out of memory"));
  }
  // curl asks before a large body with `Expect: 100-continue`; a server that
  // ignores it stalls the upload a second, one that refuses it fails it.
  if ((request.body || request.form) && !append("Expect:"))
    return tl::unexpected(build_error("out of memory"));
  if (const auto rc = o.set(CURLOPT_HTTPHEADER, t.header_list.get()).result(); rc != CURLE_OK) {
    return tl::unexpected(build_error(curl_easy_strerror(rc)));
  }
  return {};
}

tl::expected<void, TransportError> configure(Transfer& t, Request& request,
                                             const ClientSettings& settings, CURLSH* share,
                                             std::string_view scheme) {
  const auto& options = settings.options;
  t.easy = EasyHandle(curl_easy_init());
  if (!t.easy) return tl::unexpected(build_error("cannot create a transfer"));
  t.max_body_bytes = request.max_body_bytes;
  t.timeout = request.timeout;
  t.ends_by = request.ends_by;
  t.https_only_redirects = scheme == "https";
  t.tls = scheme == "https";
  Options o(t.easy.get());
  // No CURLOPT_TIMEOUT: curl counts it from when the transfer was added, its
  // wait for a free connection included, so the limit is the table's alone.
  o.set(CURLOPT_URL, t.url.c_str());
  set_common(o, t, options, share);
  set_tls(o, t, settings);
  const auto proxy = settings.proxy_for(scheme);
  set_proxy(o, proxy);
  t.trust_store_text = settings.trust_store_text;
  // Only a request that needs certificates fails for want of them.
  const bool uses_tls = scheme == "https" || std::string_view(proxy.proxy).starts_with("https:");
  if (settings.trust_store_problem && uses_tls)
    return tl::unexpected(*settings.trust_store_problem);
  if (const auto rc = o.result(); rc != CURLE_OK)
    return tl::unexpected(build_error(curl_easy_strerror(rc)));
  if (auto r = set_method_and_body(o, t, request); !r) return r;
  if (auto r = set_watch(o, t, request); !r) return r;
  return set_headers(o, t, request);
}

struct TrustStoreCheck {
  std::optional<TransportError> problem;
  std::shared_ptr<const std::string> ca_file_bytes;
};

// A file that cannot be read or a folder that cannot be listed: curl would
// take the first for bad contents and never report the second, whose lookups
// only fail, as if the service's certificate were unknown. The file is read
// here, from the descriptor that was checked.
TrustStoreCheck check_trust_store(const TrustStore& store) {
  auto unusable = [](const std::string& what, std::string why) {
    TransportError error{what + " cannot be used", {std::move(why)}, false};
    error.trust_store_unusable = true;
    return TrustStoreCheck{std::move(error), nullptr};
  };
  TrustStoreCheck checked;
  // Opened without blocking: a FIFO there would hold the event loop for ever.
  if (store.ca_file) {
    const std::string what = "SSL_CERT_FILE " + *store.ca_file;
    auto opened = open_regular_file(*store.ca_file);
    if (!opened) {
      const auto& why = opened.error();
      return unusable(what, why.kind == FileReadError::Kind::System ? errno_text(why.err)
                                                                    : "not a regular file");
    }
    auto bytes = read_up_to(opened->fd.get());
    if (!bytes) return unusable(what, errno_text(bytes.error()));
    checked.ca_file_bytes = std::make_shared<const std::string>(std::move(*bytes));
  }
  if (store.ca_dir) {
    DIR* dir = ::opendir(store.ca_dir->c_str());
    if (!dir) {
      return unusable("SSL_CERT_DIR " + *store.ca_dir, std::system_category().message(errno));
    }
    ::closedir(dir);
  }
  return checked;
}

}  // namespace

std::optional<std::chrono::steady_clock::time_point> Transfer::overtime_began(
    std::chrono::steady_clock::time_point now) const {
  if (!overtime) return std::nullopt;
  std::optional<std::chrono::steady_clock::time_point> began = cancelled_at;
  if (overtime->from && *overtime->from <= now && (!began || *overtime->from < *began))
    began = overtime->from;
  return began;
}

void mark_begun(Transfer& t) {
  if (!t.began) t.began = std::chrono::steady_clock::now();
}

bool same_header_name(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

ClientSettings::ClientSettings(ClientOptions o)
    : options(std::move(o)),
      trust_store(choose_trust_store(options.env)),
      http_proxy(choose_proxy("http", options.env)),
      https_proxy(choose_proxy("https", options.env)) {
  std::vector<std::string> named;
  if (trust_store.ca_file) named.push_back("SSL_CERT_FILE " + *trust_store.ca_file);
  if (trust_store.ca_dir) named.push_back("SSL_CERT_DIR " + *trust_store.ca_dir);
  for (const auto& name : named) {
    if (!trust_store_text.empty()) trust_store_text += " and ";
    trust_store_text += name;
  }
  auto checked = check_trust_store(trust_store);
  trust_store_problem = std::move(checked.problem);
  ca_file_bytes = std::move(checked.ca_file_bytes);
}

ProxyChoice ClientSettings::proxy_for(std::string_view scheme) const {
  if (scheme == "http") return http_proxy;
  if (scheme == "https") return https_proxy;
  return choose_proxy(scheme, options.env);
}

tl::expected<std::unique_ptr<Transfer>, TransportError> build_transfer(
    Request request, const ClientSettings& settings, CURLSH* share) {
  auto t = std::make_unique<Transfer>();
  t->url = std::move(request.url);
  auto scheme = check_url(t->url);
  if (!scheme) return tl::unexpected(std::move(scheme.error()));
  if (auto configured = configure(*t, request, settings, share, *scheme); !configured)
    return tl::unexpected(std::move(configured.error()));
  return t;
}

}  // namespace zoravel::http::detail
