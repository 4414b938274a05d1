#include "login/token_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/process.h"

namespace zoravel {
namespace {

// An unlinked file holding `content`, positioned at its start.
class InputFile {
 public:
  explicit InputFile(const std::string& content) {
    fd_ = ::open(dir_.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::lseek(fd_, 0, SEEK_SET);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  testing::TempDir dir_;
  int fd_ = -1;
};

struct Case {
  std::string input;
  std::string token;  // empty when `error` is expected
  std::string error;
};

TEST(TokenInput, PipedInputGivesTheFirstNonBlankLineChecked) {
  const std::string not_utf8 = "cannot read stdin: stream did not contain valid UTF-8";
  const Case cases[] = {
      {"\n  \n   zv_tok_1  \nlater line\n", "zv_tok_1", ""},
      {"zv_tok_2\r\nnext\r\n", "zv_tok_2", ""},
      {"\r\n\t\r\nzv_last_line_without_lf", "zv_last_line_without_lf", ""},
      {"\xC2\xA0zv_tok_3\xE3\x80\x80\n", "zv_tok_3", ""},  // Unicode blanks are trimmed too
      {"", "", "no token given"},
      {"\n \n\t\n\r\n", "", "no token given"},
      {"two words\nzv_tok\n", "", "the token contains whitespace"},
      {"zv\ttab\n", "", "the token contains whitespace"},
      {"zv\xC2\xA0nbsp\n", "", "the token contains whitespace"},
      {"zv\xE3\x80\x80ideographic\n", "", "the token contains whitespace"},
      {"zv\x01x\n", "", "the token contains whitespace"},
      {"zv\x7Fx\n", "", "the token contains whitespace"},
      {"zv\xC2\x9Bx\n", "", "the token contains whitespace"},  // a C1 control that is not a blank
      {"zv\rcr\n", "", "the token contains whitespace"},
      {std::string("\xFF\xFEz\0v\0", 6), "", not_utf8},  // UTF-16 with its byte-order mark
      {"zv_tok\n\xC3(\n", "", not_utf8},                 // bad bytes after the token still count
      {"\xEF\xBB\xBFzv_bom\n", "zv_bom", ""},            // a byte-order mark is skipped
      {"\xEF\xBB\xBF\n\r\nzv_bom_2", "zv_bom_2", ""},
  };
  for (const auto& c : cases) {
    InputFile file(c.input);
    const auto got = read_token_from_fd(file.fd());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << ::testing::PrintToString(c.input) << ": " << got.error();
      EXPECT_EQ(*got, c.token);
    } else {
      ASSERT_FALSE(got) << ::testing::PrintToString(c.input) << " gave " << *got;
      EXPECT_EQ(got.error(), c.error) << ::testing::PrintToString(c.input);
    }
  }
}

TEST(TokenInput, ReadsNoFurtherThanTheLimit) {
  InputFile blank_head(std::string(k_token_input_limit, '\n') + "zv_too_late\n");
  EXPECT_EQ(read_token_from_fd(blank_head.fd()).error(), "no token given");
  EXPECT_EQ(::lseek(blank_head.fd(), 0, SEEK_CUR), static_cast<off_t>(k_token_input_limit));

  // A limit that cuts a two-byte character leaves text that is not UTF-8.
  InputFile cut("zv_tok\n" + std::string(k_token_input_limit - 8, ' ') + "\xC3\xA9\n");
  EXPECT_EQ(read_token_from_fd(cut.fd()).error(),
            "cannot read stdin: stream did not contain valid UTF-8");

  InputFile whole("zv_tok\n" + std::string(k_token_input_limit - 9, ' ') + "\xC3\xA9");
  EXPECT_EQ(read_token_from_fd(whole.fd()).value_or("?"), "zv_tok");

  // A token line that the limit cuts is refused, never used in part.
  const std::string too_long =
      "the token is too long: its line does not end within the first 64 KiB of standard input";
  for (const std::string& input : {std::string(k_token_input_limit - 1, '\n') + "zv_late\n",
                                   "  zv_" + std::string(k_token_input_limit, 'x'),
                                   "zv_tok" + std::string(k_token_input_limit, ' ') + "\n"}) {
    InputFile cut_line(input);
    const auto got = read_token_from_fd(cut_line.fd());
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error(), too_long);
  }
  // A whole line just within the limit is still taken.
  InputFile last_fits(std::string(k_token_input_limit - 8, '\n') + "zv_fits\n");
  EXPECT_EQ(read_token_from_fd(last_fits.fd()).value_or("?"), "zv_fits");
}

TEST(TokenInput, AReadErrorNamesTheSystemError) {
  testing::TempDir dir;
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_token_from_fd(fd).error(), "cannot read stdin: Is a directory");
  ::close(fd);
}

TEST(TokenInput, PromptLineEditing) {
  struct Keys {
    std::string typed;
    PromptKey last;
    std::string line;
  };
  const Keys cases[] = {
      {"zv_abc\r", PromptKey::done, "zv_abc"},
      {"zv_abc\n", PromptKey::done, "zv_abc"},
      {"zv_ab\x7F"
       "c\r",
       PromptKey::done, "zv_ac"},
      {"zv\x08\x08\x08x\r", PromptKey::done, "x"},     // erasing past the start is harmless
      {"caf\xC3\xA9\x7F\r", PromptKey::done, "caf"},   // erases a whole character
      {"wrong\x15zv_ok\r", PromptKey::done, "zv_ok"},  // Ctrl-U starts the line over
      {"zv\x04_ok\r", PromptKey::done, "zv_ok"},       // Ctrl-D inside a line is ignored
      {"\x04", PromptKey::end_of_input, ""},
      {"zv_half\x03", PromptKey::interrupted, "zv_half"},
      {"zv_half\x1A", PromptKey::suspend, "zv_half"},  // Ctrl-Z: the caller stops
      {"\r", PromptKey::done, ""},
  };
  for (const auto& c : cases) {
    std::string line;
    PromptKey key = PromptKey::more;
    for (const char byte : c.typed) {
      ASSERT_EQ(key, PromptKey::more) << ::testing::PrintToString(c.typed);
      key = apply_prompt_byte(line, static_cast<unsigned char>(byte));
    }
    EXPECT_EQ(key, c.last) << ::testing::PrintToString(c.typed);
    EXPECT_EQ(line, c.line) << ::testing::PrintToString(c.typed);
  }
}

}  // namespace
}  // namespace zoravel
