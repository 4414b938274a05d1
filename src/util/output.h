#pragma once

#include <cstdio>
#include <string_view>

namespace zoravel {

// Writes the text and a line feed with a single write, so lines from
// concurrent work never interleave mid-line.
void write_line(std::FILE* stream, std::string_view text);
inline void out_line(std::string_view text) { write_line(stdout, text); }
inline void err_line(std::string_view text) { write_line(stderr, text); }

// Writes the text as it is, in one write.
void write_text(std::FILE* stream, std::string_view text);

}  // namespace zoravel
