#pragma once

#include <spawn.h>

namespace zoravel {

// Spawn attributes that start a child with SIGPIPE at its default. The
// program ignores SIGPIPE so that a closed pipe cannot end it before its
// outputs are written, and an ignored signal passes through exec: without
// this, a child's own pipelines would no longer stop when their reader does.
class DefaultSigpipeAttributes {
 public:
  DefaultSigpipeAttributes();
  ~DefaultSigpipeAttributes();
  DefaultSigpipeAttributes(const DefaultSigpipeAttributes&) = delete;
  DefaultSigpipeAttributes& operator=(const DefaultSigpipeAttributes&) = delete;

  // For posix_spawn; null (the parent's dispositions) when they could not be set.
  const posix_spawnattr_t* get() const { return ready_ ? &attributes_ : nullptr; }

 private:
  posix_spawnattr_t attributes_{};
  bool initialised_ = false;
  bool ready_ = false;
};

}  // namespace zoravel
