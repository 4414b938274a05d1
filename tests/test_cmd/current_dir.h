#pragma once

#include <filesystem>

namespace zoravel::testing {

// Makes `dir` the current directory for the guard's lifetime and restores the
// old one after, so tests of relative paths leave later tests undisturbed.
class CurrentDirGuard {
 public:
  explicit CurrentDirGuard(const std::filesystem::path& dir)
      : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  CurrentDirGuard(const CurrentDirGuard&) = delete;
  CurrentDirGuard& operator=(const CurrentDirGuard&) = delete;
  ~CurrentDirGuard() {
    std::error_code ec;
    std::filesystem::current_path(saved_, ec);
  }

 private:
  std::filesystem::path saved_;
};

}  // namespace zoravel::testing
