#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "api/errors.h"
#include "login/device_records.h"
#include "login/device_requests.h"
#include "login/spinner.h"
#include "util/duration.h"
#include "util/env.h"

namespace zoravel {

// How a sign-in's wait for approval ended.
struct SignInOutcome {
  struct Approved {
    DeviceToken token;
  };
  struct Denied {
    std::string message;
  };
  struct Expired {
    std::string message;
  };
  struct Failed {
    ApiError error;
  };
  struct Cancelled {};
  std::variant<Approved, Denied, Expired, Failed, Cancelled> kind;
};

// The pacing of one wait for approval.
struct PollTiming {
  Duration interval{};
  Duration step{};  // what each "slow_down" adds
  bool honour_server_timing = true;
  std::chrono::steady_clock::time_point deadline;
};

// ZORAVEL_LOGIN_INTERVAL, when it parses, paces every poll as given and
// ignores the service's hints; else the service's interval, kept within
// 1 s to 60 s.
PollTiming make_poll_timing(const EnvSnapshot& env, std::uint64_t service_interval_secs,
                            std::chrono::steady_clock::time_point deadline);

// What one poll's result means for the wait.
struct PollClass {
  struct Approved {
    DeviceToken token;
  };
  struct Pending {};
  struct SlowDown {
    std::optional<Duration> retry_after;
  };
  struct Denied {
    std::string message;
  };
  struct Expired {
    std::string message;
  };
  // Passing trouble: the wait goes on and says so in the status line.
  struct Transient {
    std::string text;
    std::optional<Duration> retry_after;
  };
  struct Fatal {
    ApiError error;
  };
  std::variant<Approved, Pending, SlowDown, Denied, Expired, Transient, Fatal> kind;
};

// The error's code decides before its status, so a known code wins whatever
// status it comes with.
PollClass classify_poll(tl::expected<DeviceToken, ApiError> result);

// The interval after a "slow_down": one step longer, at least the service's
// hint when honoured, never above 60 s.
Duration interval_after_slow_down(const PollTiming& timing, std::optional<Duration> retry_after);

// The extra pause after passing trouble: what the service's hint asks for
// beyond the usual interval, at most 60 s.
Duration extra_wait_after_trouble(const PollTiming& timing, std::optional<Duration> retry_after);

// The status line's message in its parts; "code left" is its brief form.
StatusMessage waiting_status(std::string_view user_code, Duration remaining,
                             std::string_view suffix);

// "Waiting for approval in the browser (code {}, expires in {}){}".
std::string waiting_message(std::string_view user_code, Duration remaining,
                            std::string_view suffix);

// Polls the token endpoint until the code is approved, denied or expires, or
// a poll fails for good. Ends as `Cancelled` only when cancelled from outside.
asio::awaitable<SignInOutcome> wait_for_approval(PollTiming timing, const DeviceStart& start,
                                                 const SignInClient& client);

// The wait raced against Ctrl-C: whichever ends first decides and the other
// is stopped at once, a poll in flight included. Ctrl-C is caught only
// while this runs.
asio::awaitable<SignInOutcome> wait_for_approval_or_ctrl_c(PollTiming timing,
                                                           const DeviceStart& start,
                                                           const SignInClient& client);

}  // namespace zoravel
