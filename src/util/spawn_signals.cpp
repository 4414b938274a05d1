/*
 * Prepares posix_spawn attributes that put SIGPIPE back to its default in the child. The
 * constructor records whether init succeeded, which the destructor needs, and whether every later
 * step succeeded, which get() needs.
 */
#include "util/spawn_signals.h"

#include <signal.h>

namespace zoravel {

DefaultSigpipeAttributes::DefaultSigpipeAttributes() {
  initialised_ = ::posix_spawnattr_init(&attributes_) == 0;
  if (!initialised_) return;
  sigset_t defaults;
  ready_ = ::sigemptyset(&defaults) == 0 && ::sigaddset(&defaults, SIGPIPE) == 0 &&
           ::posix_spawnattr_setsigdefault(&attributes_, &defaults) == 0 &&
           ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF) == 0;
}

DefaultSigpipeAttributes::~DefaultSigpipeAttributes() {
  if (initialised_) ::posix_spawnattr_destroy(&attributes_);
}

}  // namespace zoravel
