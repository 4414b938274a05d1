#include "report/report_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace zoravel {
namespace {

namespace fs = std::filesystem;
using testing::in_child_as_user;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr uid_t k_plain_uid = 65534;

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

// A short name, and one at the length limit, whose temporary file beside it
// must still fit in a name.
struct NamedCase {
  const char* what;
  std::string name;
};
std::vector<NamedCase> report_names() {
  return {{"short name", "report.xml"}, {"name at the length limit", std::string(255, 'r')}};
}

TEST(WriteReportFile, CreatesMissingDirectories) {
  TempDir tmp;
  const auto path = tmp.path() / "out" / "deep" / "report.xml";
  ASSERT_TRUE(write_report_file(path, "<x/>\n"));
  EXPECT_EQ(read_file(path), "<x/>\n");
  EXPECT_EQ(entries(path.parent_path()), std::set<std::string>{"report.xml"});
}

TEST(WriteReportFile, ReplacesALongerFileWhole) {
  TempDir tmp;
  const auto path = tmp.path() / "report.md";
  write_file(path, "an older and much longer report\n");
  ASSERT_TRUE(write_report_file(path, "new\n"));
  EXPECT_EQ(read_file(path), "new\n");
  EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"report.md"});
}

// A report path may be a link or a device (/dev/stdout in a CI step): the
// report goes where it points, and the path itself stays what it was.
TEST(WriteReportFile, WritesThroughALinkAndKeepsIt) {
  TempDir tmp;
  const auto target = tmp.path() / "real" / "report.json";
  write_file(target, "an older and much longer report\n");
  const auto link = tmp.path() / "report.json";
  fs::create_symlink(target, link);
  ASSERT_TRUE(write_report_file(link, "{}\n"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(target), "{}\n");
  EXPECT_EQ(entries(target.parent_path()), std::set<std::string>{"report.json"});
}

TEST(WriteReportFile, BareFileNameGoesToTheWorkingDirectory) {
  TempDir tmp;
  const auto before = fs::current_path();
  fs::current_path(tmp.path());
  const auto written = write_report_file("report.json", "{}\n");
  fs::current_path(before);
  ASSERT_TRUE(written);
  EXPECT_EQ(read_file(tmp.path() / "report.json"), "{}\n");
  EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"report.json"});
}

TEST(WriteReportFile, DirectoryThatCannotBeCreated) {
  TempDir tmp;
  write_file(tmp.path() / "plain", "x");
  const auto path = tmp.path() / "plain" / "sub" / "report.xml";
  const auto written = write_report_file(path, "<x/>");
  ASSERT_FALSE(written);
  const std::string prefix = "cannot create " + (tmp.path() / "plain" / "sub").string() + ": ";
  EXPECT_EQ(written.error().substr(0, prefix.size()), prefix);
  EXPECT_GT(written.error().size(), prefix.size());
}

TEST(WriteReportFile, DirectoryInTheWayOfTheFile) {
  TempDir tmp;
  const auto path = tmp.path() / "report.xml";
  fs::create_directory(path);
  write_file(path / "inside", "kept");
  const auto written = write_report_file(path, "<x/>");
  ASSERT_FALSE(written);
  const std::string prefix = "cannot write " + path.string() + ": ";
  EXPECT_EQ(written.error().substr(0, prefix.size()), prefix);
  EXPECT_EQ(read_file(path / "inside"), "kept");
  // The failed attempt leaves no temporary file behind.
  EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"report.xml"});
}

// The existing file is written in place, as the same file: a hard link still
// shares it, a name at the length limit works, an open descriptor sees it.
TEST(WriteReportFile, WritesAnExistingFileInPlace) {
  for (const auto& c : report_names()) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const auto path = tmp.path() / c.name;
    const auto other = tmp.path() / "hard-link";
    write_file(path, "an older and much longer report\n");
    fs::create_hard_link(path, other);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_TRUE(write_report_file(path, "new\n"));
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(other), "new\n");
    EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{c.name, "hard-link"}));
  }
}

// What the system refuses is reported, never worked around: a read-only file
// stays as it was; a writable file in a read-only folder is written.
// Permissions do not bind root, which CI runs as: there the writer runs as
// a plain user in a child of its own.
TEST(WriteReportFile, FollowsTheFilesPermissionsNotItsFolders) {
  const auto follows_them = [] {
    bool held = true;
    const auto check = [&](bool ok, const std::string& what) {
      if (!ok) std::fprintf(stderr, "failed: %s\n", what.c_str());
      held = held && ok;
    };
    TempDir tmp;
    const auto locked = tmp.path() / "locked.json";
    write_file(locked, "kept\n");
    ::chmod(locked.c_str(), 0444);
    const auto refused = write_report_file(locked, "{}\n");
    check(!refused && refused.error().rfind("cannot write " + locked.string() + ": ", 0) == 0,
          "a file without write permission is refused");
    check(read_file(locked) == "kept\n", "the refused file is kept");

    // No temporary file can be made beside it: the text is held in memory
    // and written in place.
    const auto folder = tmp.path() / "read-only";
    write_file(folder / "report.json", "old\n");
    ::chmod(folder.c_str(), 0555);
    check(write_report_file(folder / "report.json", "{}\n").has_value(),
          "a writable file in a read-only folder is written");
    check(read_file(folder / "report.json") == "{}\n", "its text is the new one");
    ::chmod(folder.c_str(), 0755);
    return held;
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(follows_them());
  } else {
    EXPECT_EQ(in_child_as_user(k_plain_uid, follows_them), 0);
  }
}

// A file of one link in a folder we can write is replaced whole: the old
// one is never truncated (a descriptor still open on it reads it unchanged),
// and the new one keeps its mode.
TEST(WriteReportFile, ReplacesAFileOfOneLinkThroughATemporaryFile) {
  for (const auto& c : report_names()) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const auto path = tmp.path() / c.name;
    write_file(path, "the older report\n");
    ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const int old_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_fd, 0);
    ASSERT_TRUE(write_report_file(path, "new\n"));
    std::array<char, 64> buf{};
    const auto n = ::pread(old_fd, buf.data(), buf.size(), 0);
    ::close(old_fd);
    EXPECT_EQ(std::string(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0),
              "the older report\n");
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0604U);
    EXPECT_EQ(read_file(path), "new\n");
    EXPECT_EQ(entries(tmp.path()), std::set<std::string>{c.name});
  }
}

TEST(WriteReportFile, AReplacedFileKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
  TempDir tmp;
  const auto path = tmp.path() / "report.xml";
  write_file(path, "old\n");
  ASSERT_EQ(::chown(path.c_str(), 54321, 54322), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(write_report_file(path, "new\n"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 54321U);
  EXPECT_EQ(st.st_gid, 54322U);
  EXPECT_EQ(st.st_mode & 07777, 0640U);
  EXPECT_EQ(read_file(path), "new\n");
}

TEST(WriteReportFile, ANewFileTakesTheUmaskAsAnyCreatedFile) {
  TempDir tmp;
  const mode_t saved = ::umask(027);
  const auto written = write_report_file(tmp.path() / "report.json", "{}\n");
  ::umask(saved);
  ASSERT_TRUE(written);
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "report.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640U);
}

// Neither a write that fails for want of room nor a kill halfway through
// costs the old report: the new one is written beside it first.
TEST(WriteReportFile, AFailedOrKilledWriteLeavesTheOldReportWhole) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "full");
    TempDir tmp;
    const auto path = tmp.path() / "report.xml";
    write_file(path, "<old/>\n");
    const std::string big(64 * 1024, 'x');
    const int code = testing::in_child_with_file_size_limit(4096, killed, [&] {
      const auto written = write_report_file(path, big);
      return !written && written.error() == "cannot write " + path.string() + ": File too large";
    });
    EXPECT_EQ(code, killed ? 128 + SIGXFSZ : 0);
    EXPECT_EQ(read_file(path), "<old/>\n");
    if (!killed) {
      EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"report.xml"});
    }
  }
}

// A report that fails while its pieces are gathered (memory refused for the
// next one) fails as a failed write does: the old file stays whole, nothing
// is left beside it, and an appended file stays what it held.
TEST(ReportFileWriter, AFailureWhileGatheringLeavesTheFilesAsTheyWere) {
  TempDir tmp;
  const auto report = tmp.path() / "report.xml";
  const auto output = tmp.path() / "output";
  write_file(report, "<old/>\n");
  write_file(output, "prev=1\n");
  {
    ReportFileWriter writer(report);
    AppendWriter appended(output, AppendStart::OwnLine);
    writer.append("<half");
    appended.append("run-ids=");
    writer.fail("out of memory");
    appended.fail("out of memory");
    writer.append("/>\n");
    const auto written = writer.commit();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "cannot write " + report.string() + ": out of memory");
    const auto appended_result = appended.commit();
    ASSERT_FALSE(appended_result);
    EXPECT_EQ(appended_result.error(), "out of memory");
  }
  EXPECT_EQ(read_file(report), "<old/>\n");
  EXPECT_EQ(read_file(output), "prev=1\n");
  EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"output", "report.xml"}));
}

// The pieces go into the temporary file that replaces the report, so they
// need neither memory nor TMPDIR; a report left unfinished (the command
// ended before its end) takes its temporary file along.
TEST(ReportFileWriter, GathersInTheTemporaryFileThatReplacesTheReport) {
  TempDir tmp;
  const auto report = tmp.path() / "out" / "report.md";
  {
    ReportFileWriter unfinished(report);
    unfinished.append("never written\n");
    EXPECT_EQ(entries(report.parent_path()).size(), 1U);
  }
  EXPECT_TRUE(entries(report.parent_path()).empty());

  write_file(report, "the older report\n");
  ReportFileWriter writer(report);
  writer.append("# one\n");
  writer.append("# two\n");
  const auto beside = entries(report.parent_path());
  ASSERT_EQ(beside.size(), 2U);
  const std::string temp = *std::find_if(beside.begin(), beside.end(),
                                         [](const std::string& n) { return n != "report.md"; });
  EXPECT_TRUE(temp.starts_with(".report.md.") && temp.ends_with(".tmp")) << temp;
  EXPECT_EQ(read_file(report.parent_path() / temp), "# one\n# two\n");
  EXPECT_EQ(read_file(report), "the older report\n");
  ASSERT_TRUE(writer.commit());
  EXPECT_EQ(read_file(report), "# one\n# two\n");
  EXPECT_EQ(entries(report.parent_path()), std::set<std::string>{"report.md"});
}

// Where no temporary file can go beside it (a folder we may not add to, a
// file with hard links, a pipe), the report is held in memory and written in
// place at the end.
TEST(ReportFileWriter, WritesInPlaceFromMemoryWhereNoTemporaryFileCanGo) {
  TempDir tmp;
  const auto path = tmp.path() / "report.json";
  write_file(path, "an older and much longer report\n");
  fs::create_hard_link(path, tmp.path() / "hard-link");
  ReportFileWriter writer(path);
  writer.append("{");
  writer.append("}\n");
  EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"hard-link", "report.json"}));
  ASSERT_TRUE(writer.commit());
  EXPECT_EQ(read_file(tmp.path() / "hard-link"), "{}\n");
}

// A pipe is opened without waiting for a reader: with none, the report fails
// at once; with one, it gets the whole report.
TEST(ReportFileWriter, APipeWithoutAReaderFailsAtOnce) {
  TempDir tmp;
  const auto fifo = tmp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto written = write_report_file(fifo, "{}\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "cannot write " + fifo.string() + ": no reader on the pipe");
  const auto appended = append_to_file(fifo, "status=passed\n");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error(), "no reader on the pipe");

  const UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0);
  ASSERT_TRUE(write_report_file(fifo, "{}\n"));
  ASSERT_TRUE(append_to_file(fifo, "status=passed\n"));
  std::array<char, 64> buf{};
  const auto n = ::read(reader.get(), buf.data(), buf.size());
  EXPECT_EQ(std::string(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0),
            "{}\nstatus=passed\n");
}

// A file that does not end in a line feed would glue the first appended line
// to its last one ("prev=1run-ids=..."): a line feed goes first.
TEST(AppendToFile, TheTextStartsOnALineOfItsOwn) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "run-ids=a\n"},
      {"", "run-ids=a\n"},
      {"prev=1\n", "prev=1\nrun-ids=a\n"},
      {"prev=1", "prev=1\nrun-ids=a\n"},
      {"Earlier text\r", "Earlier text\r\nrun-ids=a\n"},
  };
  for (const auto& [before, after] : cases) {
    TempDir tmp;
    const auto path = tmp.path() / "output";
    if (before) write_file(path, *before);
    ASSERT_TRUE(append_to_file(path, "run-ids=a\n"));
    EXPECT_EQ(read_file(path), after) << before.value_or("(none)");
  }
}

// Markdown appended after a paragraph would run on in it: it starts after a
// blank line, unless the file is empty or already ends in one.
TEST(AppendToFile, MarkdownStartsAfterABlankLine) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "# ours\n"},
      {"", "# ours\n"},
      {"See the logs.", "See the logs.\n\n# ours\n"},
      {"See the logs.\n", "See the logs.\n\n# ours\n"},
      {"See the logs.\r\n", "See the logs.\r\n\n# ours\n"},
      {"See the logs.\n\n", "See the logs.\n\n# ours\n"},
      {"See the logs.\n \t\r\n", "See the logs.\n \t\r\n# ours\n"},
      {"\n", "\n# ours\n"},
      {std::string(5000, 'x') + "\n", std::string(5000, 'x') + "\n\n# ours\n"},
  };
  for (const auto& [before, after] : cases) {
    TempDir tmp;
    const auto path = tmp.path() / "summary.md";
    if (before) write_file(path, *before);
    ASSERT_TRUE(append_to_file(path, "# ours\n", AppendStart::AfterBlankLine));
    EXPECT_EQ(read_file(path), after) << before.value_or("(none)");
  }
}

// An append that stops halfway would leave a cut line for the runner to read
// as a value: the file goes back to what it held.
TEST(AppendToFile, AFailedAppendLeavesTheFileAsItWas) {
  for (const std::string before : {"prev=1\n", "prev=1"}) {
    TempDir tmp;
    const auto path = tmp.path() / "output";
    write_file(path, before);
    const std::string text = "report-urls=" + std::string(64 * 1024, 'u') + "\nstatus=passed\n";
    const int code = testing::in_child_with_file_size_limit(4096, false, [&] {
      const auto appended = append_to_file(path, text);
      return !appended && appended.error() == "File too large";
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_file(path), before);
  }
}

TEST(AppendToFile, CreatesThenAppendsWithoutTruncating) {
  TempDir tmp;
  const auto path = tmp.path() / "summary.md";
  ASSERT_TRUE(append_to_file(path, "first\n"));
  ASSERT_TRUE(append_to_file(path, "second\n"));
  EXPECT_EQ(read_file(path), "first\nsecond\n");
}

TEST(AppendToFile, DoesNotCreateTheDirectory) {
  TempDir tmp;
  const auto written = append_to_file(tmp.path() / "missing" / "summary.md", "x");
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().empty());
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
}

}  // namespace
}  // namespace zoravel

namespace zoravel {
namespace {

TEST(WriteReportFile, ReplacesAnExistingFileWholeAndKeepsItsMode) {
  testing::TempDir dir;
  const auto path = dir.path() / "report.md";
  testing::write_file(path, "old report that is longer than the new one\n");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(write_report_file(path, "new\n"));
  EXPECT_EQ(testing::read_file(path), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640U);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "report.md");  // no temporary file left behind
  }
}

}  // namespace
}  // namespace zoravel
