#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "util/fd_io.h"

namespace zoravel {

// Text built piece by piece in an unnamed temporary file instead of memory,
// then copied out whole. The file has no name: it goes with the spool, and
// with the process however that ends. The first failure is kept; appends after
// it do nothing, and copying out gives that failure.
class Spool {
 public:
  // A spool in `dir`; a failure to make one is kept as the spool's failure.
  explicit Spool(const std::filesystem::path& dir);

  void append(std::string_view text);
  std::uint64_t size() const { return size_; }
  // "cannot use a temporary file in {dir}: {}" with the system's error text.
  const std::optional<std::string>& failure() const { return failure_; }
  // Writes everything appended to `fd`; fails with the spool's failure, or
  // with the system's error text.
  tl::expected<void, std::string> copy_to(int fd) const;

 private:
  std::string error_text(int err) const;
  void fail(int err);

  std::filesystem::path dir_;
  UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::optional<std::string> failure_;
};

}  // namespace zoravel
