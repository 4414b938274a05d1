#include "config/credentials.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <vector>

#include <toml++/toml.h>

#include "config/private_path.h"
#include "util/fd_io.h"
#include "util/text.h"

namespace zoravel {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_legacy_temp_name = ".credentials.toml.tmp";
constexpr const char* k_temp_template = ".credentials.toml.XXXXXX.tmp";
constexpr int k_temp_suffix_len = 4;  // ".tmp"
constexpr std::chrono::seconds k_stale_temp_age{60};

// A credentials file is a few hundred bytes; this bound only stops a wrong
// file from being read into memory.
constexpr std::size_t k_max_credentials_bytes = std::size_t{1} << 20;

std::string read_error_text(const FileReadError& error) {
  switch (error.kind) {
    case FileReadError::Kind::NotRegular:
      return "not a regular file";
    case FileReadError::Kind::TooLarge:
      return "larger than 1 MiB";
    case FileReadError::Kind::Directory:  // err says so
    case FileReadError::Kind::System:
      break;
  }
  return errno_text(error.err);
}

// The folder that holds the opened file, as the kernel names it: through a
// link that is the target's folder, whatever the link says by then. Where
// /proc is missing, the path resolved now stands in, only while it still
// leads to the file that was opened.
std::optional<fs::path> folder_of_opened(const RegularFile& file, const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(file.fd.get()), ec);
  constexpr std::string_view deleted = " (deleted)";
  if (!ec && file.info.st_nlink == 0 && real.native().ends_with(deleted)) {
    std::string text = real.native();
    text.resize(text.size() - deleted.size());
    real = text;
  }
  if (ec || !real.is_absolute()) {
    real = fs::canonical(path, ec);
    struct stat now {};
    if (ec || ::stat(real.c_str(), &now) != 0 || now.st_dev != file.info.st_dev ||
        now.st_ino != file.info.st_ino)
      return std::nullopt;
  }
  return real.parent_path();
}

std::string toml_string(std::string_view value) {
  std::string out = "\"";
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          std::array<char, 8> buf{};
          std::snprintf(buf.data(), buf.size(), "\\u%04X", static_cast<unsigned>(c));
          out += buf.data();
        } else {
          out.push_back(ch);
        }
    }
  }
  out += '"';
  return out;
}

tl::expected<SavedCredentials, std::string> parse_credentials(std::string_view text,
                                                              const std::string& source) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  toml::table table;
  try {
    table = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return tl::unexpected(std::string(e.description()) + " at line " + std::to_string(where.line) +
                          " column " + std::to_string(where.column));
  }
  SavedCredentials creds;
  const auto* token = table.get("token");
  if (token == nullptr) return tl::unexpected(std::string("missing field `token`"));
  if (!token->is_string())
    return tl::unexpected(std::string("invalid type for `token`: expected a string"));
  creds.token = token->as_string()->get();
  // A control character would end the Authorization header of every request:
  // the file is refused here, naming it, rather than each request later.
  if (holds_control_character(trim_unicode(creds.token)))
    return tl::unexpected(std::string("`token` holds a control character"));
  if (const auto* url = table.get("api_url")) {
    if (!url->is_string()) {
      return tl::unexpected(std::string("invalid type for `api_url`: expected a string"));
    }
    creds.api_url = url->as_string()->get();
  }
  return creds;
}

// The temporary file of a save: this version's ".credentials.toml.XXXXXX.tmp"
// or the fixed name of earlier ones.
bool is_credentials_temp_name(std::string_view name) {
  constexpr std::string_view prefix = ".credentials.toml.";
  constexpr std::string_view suffix = ".tmp";
  return name == k_legacy_temp_name || (name.size() > prefix.size() + suffix.size() &&
                                        name.starts_with(prefix) && name.ends_with(suffix));
}

// Deletes the temporary files of saves in `dir` last changed at least
// `min_age` ago; stops at the first that cannot be deleted.
tl::expected<std::vector<fs::path>, std::string> remove_temp_files(const fs::path& dir,
                                                                   std::chrono::seconds min_age) {
  std::vector<fs::path> removed;
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
      return removed;
    return tl::unexpected("cannot read " + dir.string() + ": " + ec.message());
  }
  const auto now = std::chrono::system_clock::now();
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    const fs::path path = entries->path();
    if (!is_credentials_temp_name(path.filename().string())) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const auto changed = std::chrono::system_clock::from_time_t(st.st_mtime);
    if (now - changed < min_age) continue;
    if (::unlink(path.c_str()) != 0) {
      if (errno == ENOENT) continue;
      return tl::unexpected("cannot remove " + path.string() + ": " + errno_text(errno));
    }
    removed.push_back(path);
  }
  return removed;
}

}  // namespace

std::optional<std::string> account_home() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return std::nullopt;
  return std::string(found->pw_dir);
}

std::optional<fs::path> config_dir(const EnvSnapshot& env, const HomeLookup& home) {
  if (const auto dir = env_var(env, "ZORAVEL_CONFIG_DIR")) return fs::path(std::string(*dir));
  if (const auto xdg = env_var(env, "XDG_CONFIG_HOME")) {
    // Relative values are invalid by the XDG rules and are skipped.
    if (xdg->starts_with('/')) return fs::path(std::string(*xdg)) / "zoravel";
  }
  if (const auto from_env = env_var(env, "HOME"))
    return fs::path(std::string(*from_env)) / ".config" / "zoravel";
  // A service or a cron job may run without HOME; the account still has one.
  if (const auto from_account = home()) return fs::path(*from_account) / ".config" / "zoravel";
  return std::nullopt;
}

std::string no_config_dir_text() {
  return "cannot find a config directory: HOME is not set and the password database has no "
         "home for uid " +
         std::to_string(::geteuid());
}

std::optional<fs::path> credentials_path(const EnvSnapshot& env, const HomeLookup& home) {
  auto dir = config_dir(env, home);
  if (!dir) return std::nullopt;
  return *dir / "credentials.toml";
}

std::optional<std::string> config_folder_fault(const EnvSnapshot& env) {
  const auto path = credentials_path(env);
  if (!path || !path->has_parent_path()) return std::nullopt;
  return private_path_fault(path->parent_path());
}

std::optional<std::string> save_problem(const EnvSnapshot& env) {
  const auto path = credentials_path(env);
  if (!path) return no_config_dir_text();
  if (!path->has_parent_path()) return std::string("invalid config path");
  const fs::path dir = path->parent_path();
  if (auto fault = private_path_fault(dir)) return fault;
  // The folder, or the nearest one above it that is there to make it in.
  fs::path there = dir;
  struct stat st {};
  while (::stat(there.c_str(), &st) != 0) {
    const int err = errno;
    fs::path up = there.has_parent_path() ? there.parent_path() : fs::path(".");
    if (err != ENOENT || up == there)
      return "cannot create " + dir.string() + ": " + errno_text(err);
    there = std::move(up);
  }
  const std::string verb = there == dir ? "cannot write " : "cannot create ";
  if (!S_ISDIR(st.st_mode)) return verb + dir.string() + ": " + errno_text(ENOTDIR);
  if (::faccessat(AT_FDCWD, there.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return verb + dir.string() + ": " + errno_text(errno);
  return std::nullopt;
}

tl::expected<std::optional<SavedCredentials>, CredentialsProblem> read_credentials(
    const EnvSnapshot& env) {
  using Kind = CredentialsProblem::Kind;
  const auto path = credentials_path(env);
  if (!path) return std::optional<SavedCredentials>();
  auto file = open_regular_file(*path);
  // Nothing is read from a folder without the file.
  if (!file && file.error().kind == FileReadError::Kind::System && file.error().err == ENOENT)
    return std::optional<SavedCredentials>();
  if (auto fault = config_folder_fault(env))
    return tl::unexpected(CredentialsProblem{Kind::Unsafe, std::move(*fault)});
  if (!file) {
    return tl::unexpected(CredentialsProblem{
        Kind::Unreadable, "cannot read " + path->string() + ": " + read_error_text(file.error())});
  }
  return read_opened_credentials(*path, *file);
}

tl::expected<std::optional<SavedCredentials>, CredentialsProblem> read_opened_credentials(
    const fs::path& path, const RegularFile& file) {
  using Kind = CredentialsProblem::Kind;
  auto unsafe = [](std::string text) {
    return tl::unexpected(CredentialsProblem{Kind::Unsafe, std::move(text)});
  };
  // The rules hold for the file that will be read and the folder it is in,
  // not for whatever the path leads to by now.
  if (auto fault = private_path_fault(path, file.info, ::geteuid())) return unsafe(*fault);
  const auto folder = folder_of_opened(file, path);
  if (!folder) return unsafe(path.string() + " changed while it was read");
  struct stat folder_info {};
  if (::stat(folder->c_str(), &folder_info) != 0)
    return unsafe(path.string() + " changed while it was read");
  if (auto fault = private_path_fault(*folder, folder_info, ::geteuid())) return unsafe(*fault);

  auto unreadable = [&](const std::string& why) {
    return tl::unexpected(
        CredentialsProblem{Kind::Unreadable, "cannot read " + path.string() + ": " + why});
  };
  auto text = read_regular_file(file, k_max_credentials_bytes);
  if (!text) return unreadable(read_error_text(text.error()));
  if (!is_valid_utf8(*text)) return unreadable("stream did not contain valid UTF-8");
  auto creds = parse_credentials(*text, path.string());
  if (!creds) {
    return tl::unexpected(CredentialsProblem{
        Kind::Unreadable, "cannot parse " + path.string() + ": " + creds.error()});
  }
  return std::optional<SavedCredentials>(std::move(*creds));
}

std::optional<std::string> credentials_fault(const EnvSnapshot& env) {
  auto read = read_credentials(env);
  if (read || read.error().kind != CredentialsProblem::Kind::Unsafe) return std::nullopt;
  return std::move(read.error().message);
}

tl::expected<std::optional<SavedCredentials>, std::string> load_credentials(
    const EnvSnapshot& env) {
  auto read = read_credentials(env);
  if (!read) return tl::unexpected(std::move(read.error().message));
  return std::move(*read);
}

std::string credentials_toml_text(const SavedCredentials& creds) {
  std::string text = "token = " + toml_string(creds.token) + "\n";
  if (creds.api_url) text += "api_url = " + toml_string(*creds.api_url) + "\n";
  return text;
}

tl::expected<fs::path, std::string> save_credentials(const EnvSnapshot& env,
                                                     const SavedCredentials& creds) {
  const auto path = credentials_path(env);
  if (!path) return tl::unexpected(no_config_dir_text());
  if (!path->has_parent_path()) return tl::unexpected(std::string("invalid config path"));
  const fs::path dir = path->parent_path();
  if (auto failed = create_private_directories(dir)) return tl::unexpected(std::move(*failed));
  // A folder someone else may change could have the file swapped under us.
  if (auto fault = private_path_fault(dir)) return tl::unexpected(std::move(*fault));

  const std::string text = credentials_toml_text(creds);
  // Left by an interrupted save of an earlier version, which used this one name.
  ::unlink((dir / k_legacy_temp_name).c_str());
  // Left by saves that were cut short; each holds a token. A minute spares the
  // file of a save running at this moment.
  (void)remove_temp_files(dir, k_stale_temp_age);
  // A fresh name for every save, created exclusively and never through a
  // link: nothing planted in the folder is written through, and concurrent
  // saves each rename their own whole file (the last rename wins).
  std::string tmp = (dir / k_temp_template).string();
  const int fd = ::mkostemps(tmp.data(), k_temp_suffix_len, O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return tl::unexpected("cannot write " + tmp + ": " + errno_text(errno));
  // 0600 before a byte is written, whatever the umask left.
  const bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
  const int write_err = errno;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    const int err = written ? errno : write_err;
    ::unlink(tmp.c_str());
    return tl::unexpected("cannot write " + tmp + ": " + errno_text(err));
  }
  if (::rename(tmp.c_str(), path->c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return tl::unexpected("cannot write " + path->string() + ": " + errno_text(err));
  }
  // Make the rename itself durable; a failure here loses nothing already written.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return *path;
}

tl::expected<std::optional<fs::path>, std::string> remove_credentials(const EnvSnapshot& env) {
  const auto path = credentials_path(env);
  if (!path) return std::optional<fs::path>();
  if (::unlink(path->c_str()) != 0) {
    if (errno == ENOENT) return std::optional<fs::path>();
    return tl::unexpected("cannot remove " + path->string() + ": " + errno_text(errno));
  }
  return std::optional<fs::path>(*path);
}

tl::expected<std::vector<fs::path>, std::string> remove_credentials_temp_files(
    const EnvSnapshot& env) {
  const auto path = credentials_path(env);
  if (!path || !path->has_parent_path()) return std::vector<fs::path>();
  return remove_temp_files(path->parent_path(), std::chrono::seconds(0));
}

}  // namespace zoravel
