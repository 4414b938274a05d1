#include "util/output.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "util/fd_io.h"

namespace zoravel {
namespace {

// What `write` makes a sink write into a pipe.
template <typename Write>
std::string written_by(Write write) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  {
    StdoutSink out(fds[1]);
    write(out);
  }
  ::close(fds[1]);
  const auto written = read_up_to(fds[0]);
  ::close(fds[0]);
  return written ? *written : "nothing read";
}

TEST(StdoutSink, LinesAreConsoleSafeAndDataExact) {
  EXPECT_EQ(written_by([](StdoutSink& out) {
              out.line("run r1\n::error::x \x1b[2J");
              out.text("{\n  \"k\": \"\\u001b\"\n}\n");
              EXPECT_EQ(out.take_failure(), std::nullopt);
            }),
            "run r1\\u{a}::error::x \\u{1b}[2J\n{\n  \"k\": \"\\u001b\"\n}\n");
}

// Only the annotation writer may start a workflow command; any other line that
// would start one, blanks before it or not, is quoted.
TEST(StdoutSink, OnlyWorkflowCommandsStartWithTwoColons) {
  EXPECT_EQ(written_by([](StdoutSink& out) {
              out.line("::stop-commands::abc");
              out.line(" \u3000::error title=x::forged");
              out.line("r1 ::notice::not at the start");
              out.workflow_command("::error title=Zoravel::p.deb: failed\x1b");
            }),
            "\"::stop-commands::abc\"\n"
            "\" \u3000::error title=x::forged\"\n"
            "r1 ::notice::not at the start\n"
            "::error title=Zoravel::p.deb: failed\\u{1b}\n");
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
