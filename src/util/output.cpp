#include "util/output.h"

#include <string>

#include "util/fd_io.h"

namespace zoravel {

void write_text(std::FILE* stream, std::string_view text) {
  // Straight to the descriptor: stdio could split a long line into several
  // writes, and lines of concurrent work must not interleave mid-line.
  std::fflush(stream);
  (void)write_all(fileno(stream), text);
}

void write_line(std::FILE* stream, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  write_text(stream, line);
}

}  // namespace zoravel
