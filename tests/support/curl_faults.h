#pragma once

namespace zoravel::testing {

// What the next calls of curl_multi_socket_action in this process do, for
// tests of a transfer engine that fails or stops making progress. Linking
// this file into a test program puts a wrapper in front of libcurl's own
// function; every other call goes through unchanged.
enum class SocketActionFault {
  None,
  OutOfMemory,  // fails as it does when a malloc inside curl fails
  Stalled,      // returns at once without letting curl do anything
};

// Applies `fault` to the next `calls` calls (every call from now on for
// Stalled with `calls` 0); None clears it.
void set_socket_action_fault(SocketActionFault fault, int calls = 1);

}  // namespace zoravel::testing
