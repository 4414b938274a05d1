#include "util/output.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "util/fd_io.h"

namespace zoravel {
namespace {

TEST(StdoutSink, LinesAreConsoleSafeAndDataExact) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    StdoutSink out(fds[1]);
    out.line("run r1\n::error::x \x1b[2J");
    out.text("{\n  \"k\": \"\\u001b\"\n}\n");
    EXPECT_EQ(out.take_failure(), std::nullopt);
  }
  ::close(fds[1]);
  const auto written = read_up_to(fds[0]);
  ::close(fds[0]);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, "run r1\\u{a}::error::x \\u{1b}[2J\n{\n  \"k\": \"\\u001b\"\n}\n");
}

TEST(StdoutSink, FirstFailureIsHandedOutOnce) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  StdoutSink out(full);
  out.line("lost");
  out.line("lost too");
  EXPECT_EQ(out.take_failure(), "cannot write to standard output: No space left on device");
  EXPECT_EQ(out.take_failure(), std::nullopt);
  ::close(full);
}

// The reader chose to stop: no failure, and nothing more is tried.
TEST(StdoutSink, ClosedPipeIsNoFailure) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  StdoutSink out(fds[1]);
  out.line("nobody reads this");
  out.text("nor this");
  EXPECT_EQ(out.take_failure(), std::nullopt);
  ::close(fds[1]);
  ::sigaction(SIGPIPE, &before, nullptr);
}

}  // namespace
}  // namespace zoravel
