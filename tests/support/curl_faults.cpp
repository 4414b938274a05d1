#include "support/curl_faults.h"

#include <dlfcn.h>

#include <atomic>

#include <curl/curl.h>

namespace zoravel::testing {
namespace {

std::atomic<SocketActionFault> g_fault{SocketActionFault::None};
std::atomic<int> g_calls{0};  // left to fault; 0 with a fault set: all of them

}  // namespace

void set_socket_action_fault(SocketActionFault fault, int calls) {
  g_calls = calls;
  g_fault = fault;
}

}  // namespace zoravel::testing

// The program's own call binds here; the wrapper forwards to libcurl's.
extern "C" CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t fd, int events,
                                              int* running) {
  using zoravel::testing::SocketActionFault;
  using Real = CURLMcode (*)(CURLM*, curl_socket_t, int, int*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "curl_multi_socket_action"));
  const SocketActionFault fault = zoravel::testing::g_fault;
  if (fault != SocketActionFault::None) {
    const int left = zoravel::testing::g_calls;
    if (left == 1) zoravel::testing::g_fault = SocketActionFault::None;
    if (left > 0) zoravel::testing::g_calls = left - 1;
    if (fault == SocketActionFault::OutOfMemory) return CURLM_OUT_OF_MEMORY;
    *running = 1;
    return CURLM_OK;
  }
  return real(multi, fd, events, running);
}
