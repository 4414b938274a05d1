// `src/login` holds device-code sign-in and the token prompt.
//
// No global mutable state, with one exception: the terminal, its saved and quiet settings, the
// prompt text and a count of stops that the hidden token prompt (`login/token_input.cpp`) keeps
// for its signal handlers, set only while the prompt runs, so that SIGTERM, SIGHUP, SIGQUIT or
// SIGINT put echo back before they end the process, and SIGTSTP, SIGTTIN or SIGTTOU put it back
// before they stop it and, once continued in the foreground, turn it off and show the prompt
// again on a line of its own (the count tells the reading loop to start the line over). The stop
// signals reach the prompt only while it waits for a key, so no byte is read across a stop.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace zoravel {

// A pasted token is short; a pipe that never ends must not be read forever.
inline constexpr std::size_t k_token_input_limit = 65'536;

// The token for `login --with-token`: a hidden prompt when standard input is
// a terminal, else the first non-blank line of standard input. Blocks while
// it reads; the error is the message to show after "error: ".
tl::expected<std::string, std::string> read_token_input();

// The piped form: reads at most `limit` bytes of `fd` and takes the token
// from them.
tl::expected<std::string, std::string> read_token_from_fd(int fd,
                                                          std::size_t limit = k_token_input_limit);

// The first line that is not blank, trimmed; empty when there is none. Lines
// end at a line feed, a carriage return before it included.
std::string_view first_nonblank_line(std::string_view text);

// Trims the text and refuses an empty one or one with white space or
// control characters inside.
tl::expected<std::string, std::string> check_token_text(std::string_view text);

// Line editing of the hidden prompt, which reads the terminal byte by byte
// with echo, line editing and signals off.
enum class PromptKey { more, done, interrupted, end_of_input, suspend };
// Applies one byte typed at the prompt to the line read so far.
PromptKey apply_prompt_byte(std::string& line, unsigned char byte);

// Writes the prompt to the controlling terminal (standard input when there
// is none but it is a terminal) and reads one line from it without echo. The
// terminal's settings are restored on every path, and before a SIGTERM,
// SIGHUP, SIGQUIT or SIGINT ends the process.
tl::expected<std::string, std::string> prompt_hidden(std::string_view prompt);

}  // namespace zoravel
