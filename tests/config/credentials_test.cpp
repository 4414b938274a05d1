/*
 * Tests the credentials file: where config_dir places it from the environment or the account's
 * home, how save_credentials writes it with mode 0600 through a temporary file beside it, and how
 * load_credentials reads it back, refusing files that are not regular, are too large or malformed,
 * or sit in folders others may write. Several tests race saves against each other or against links
 * planted under the temporary name, and check that the final file holds one save's whole text and
 * nothing else is touched. save_problem and credentials_fault report in advance what a save or a
 * load would meet, and remove_credentials is checked alongside.
 */
#include "config/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace zoravel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Points the config folder at the test's own temporary directory.
EnvSnapshot env_for(const TempDir& dir) { return {{"ZORAVEL_CONFIG_DIR", dir.path().string()}}; }

// ZORAVEL_CONFIG_DIR is used as given; otherwise an absolute XDG_CONFIG_HOME gets zoravel
// appended; otherwise HOME/.config/zoravel.
TEST(ConfigDir, PrefersOverrideThenXdgThenHome) {
  EXPECT_EQ(config_dir({{"ZORAVEL_CONFIG_DIR", "/a"}, {"XDG_CONFIG_HOME", "/x"}}), fs::path("/a"));
  EXPECT_EQ(config_dir({{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}), fs::path("/x/zoravel"));
  // A relative XDG_CONFIG_HOME is passed over for HOME.
  EXPECT_EQ(config_dir({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}}),
            fs::path("/h/.config/zoravel"));
  EXPECT_EQ(config_dir({{"HOME", "/h"}}), fs::path("/h/.config/zoravel"));
  const auto no_home = [] { return std::optional<std::string>(); };
  // A blank override is ignored too, so with no HOME and no account home there is no directory at
  // all.
  EXPECT_EQ(config_dir({{"ZORAVEL_CONFIG_DIR", "  "}}, no_home), std::nullopt);
}

// Without HOME, as in a service or a cron job, the account's home is used,
// as ssh finds it.
TEST(ConfigDir, WithoutHomeTheAccountsHomeIsUsed) {
  // The second argument is the account lookup used only when HOME is unset or blank; a HOME
  // holding a path wins over it.
  const auto account = [] { return std::optional<std::string>("/home/pw"); };
  EXPECT_EQ(config_dir({}, account), fs::path("/home/pw/.config/zoravel"));
  EXPECT_EQ(config_dir({{"HOME", " "}}, account), fs::path("/home/pw/.config/zoravel"));
  EXPECT_EQ(config_dir({{"HOME", "/h"}}, account), fs::path("/h/.config/zoravel"));
  EXPECT_EQ(credentials_path({}, account), fs::path("/home/pw/.config/zoravel/credentials.toml"));
}

// A save creates the missing a/b folders, escapes the quote and backslash so load returns the
// token unchanged, sets mode 0600 and leaves no temporary file.
TEST(Credentials, RoundTripWithMode0600) {
  TempDir dir;
  const auto env = EnvSnapshot{{"ZORAVEL_CONFIG_DIR", (dir.path() / "a" / "b").string()}};
  const auto saved = save_credentials(env, {"zv_token\"with\\escapes", "http://127.0.0.1:9"});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, dir.path() / "a" / "b" / "credentials.toml");
  struct stat st {};
  ASSERT_EQ(::stat(saved->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  const auto loaded = load_credentials(env);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->token, "zv_token\"with\\escapes");
  EXPECT_EQ((*loaded)->api_url, "http://127.0.0.1:9");
  EXPECT_FALSE(fs::exists(dir.path() / "a" / "b" / ".credentials.toml.tmp"));
}

// The token line comes first and api_url is written only when set, each line ending in a newline.
TEST(Credentials, WritesOneLinePerKeyTokenFirst) {
  TempDir dir;
  ASSERT_TRUE(save_credentials(env_for(dir), {"tok", std::nullopt}));
  EXPECT_EQ(read_file(dir.path() / "credentials.toml"), "token = \"tok\"\n");
  ASSERT_TRUE(save_credentials(env_for(dir), {"tok", "https://x"}));
  EXPECT_EQ(read_file(dir.path() / "credentials.toml"),
            "token = \"tok\"\napi_url = \"https://x\"\n");
}

// Leftover junk under the temporary name is replaced, and a symlink placed there is not followed:
// the second save leaves victim's text alone and still stores two.
TEST(Credentials, LeftoverTempFileAndSymlinkAreReplaced) {
  TempDir dir;
  write_file(dir.path() / ".credentials.toml.tmp", "junk");
  const fs::path victim = dir.path() / "victim";
  write_file(victim, "keep");
  ASSERT_TRUE(save_credentials(env_for(dir), {"one", std::nullopt}));
  fs::create_symlink(victim, dir.path() / ".credentials.toml.tmp");
  ASSERT_TRUE(save_credentials(env_for(dir), {"two", std::nullopt}));
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ((*load_credentials(env_for(dir)))->token, "two");
}

// Saves cut short leave their temporary files, each holding a token: a save
// deletes those a minute old, sparing one that a save is writing right now.
TEST(Credentials, ASaveDeletesTheStaleTemporaryFilesOfOthers) {
  // Only names of the form .credentials.toml.<suffix>.tmp are treated as temporary files; stale is
  // backdated two minutes with utimensat, while fresh keeps its current time.
  TempDir dir;
  const auto stale = dir.path() / ".credentials.toml.Ab12Cd.tmp";
  const auto fresh = dir.path() / ".credentials.toml.Xy34Zw.tmp";
  for (const auto& path : {stale, fresh}) write_file(path, "token = \"zv_cut_short\"\n");
  const timespec two_minutes_ago[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), two_minutes_ago, 0), 0);
  // Names close to that pattern, though just as old, must survive the save.
  const std::set<std::string> unrelated = {".credentials.toml.bak", "notes.tmp"};
  for (const auto& name : unrelated) {
    write_file(dir.path() / name, "kept");
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / name).c_str(), two_minutes_ago, 0), 0);
  }
  ASSERT_TRUE(save_credentials(env_for(dir), {"zv_new", std::nullopt}));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.insert(entry.path().filename().string());
  std::set<std::string> expected = unrelated;
  // After the save only the new credentials.toml, the fresh temporary file and the unrelated files
  // remain.
  expected.insert({"credentials.toml", fresh.filename().string()});
  EXPECT_EQ(names, expected);
}

// Twelve threads each save 25 times with their own token and a 200-character url, so text mixed
// from two saves or a partly written file would show in the final content.
TEST(Credentials, ConcurrentSavesEachLandWhole) {
  TempDir dir;
  const auto env = env_for(dir);
  constexpr int k_savers = 12;
  constexpr int k_rounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> savers;
  savers.reserve(k_savers);
  for (int i = 0; i < k_savers; ++i) {
    savers.emplace_back([&, i] {
      for (int round = 0; round < k_rounds; ++round) {
        const auto saved =
            save_credentials(env, {"zv_saver_" + std::to_string(i),
                                   "https://x/" + std::string(200, static_cast<char>('a' + i))});
        if (!saved) {
          ADD_FAILURE() << saved.error();
          ++failures;
        }
      }
    });
  }
  for (auto& saver : savers) saver.join();
  EXPECT_EQ(failures.load(), 0);
  // The file is one saver's whole text, and no temporary file is left.
  const std::string text = read_file(dir.path() / "credentials.toml");
  std::set<std::string> whole;
  for (int i = 0; i < k_savers; ++i) {
    whole.insert(
        credentials_toml_text({"zv_saver_" + std::to_string(i),
                               "https://x/" + std::string(200, static_cast<char>('a' + i))}));
  }
  // credentials_toml_text gives the exact text a save writes, so the file must equal one saver's
  // text byte for byte.
  EXPECT_TRUE(whole.contains(text)) << text;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.push_back(entry.path().filename());
  // None of the 300 saves leaves a temporary file behind.
  EXPECT_EQ(names, std::vector<std::string>{"credentials.toml"});
}

// While 300 saves run, a thread keeps placing links to victim under the temporary name; victim
// must keep both its text and its 0644 mode, so no save wrote through a link or changed the
// target's mode.
TEST(Credentials, ALinkPlantedBesideTheFileIsNeverWrittenThrough) {
  TempDir dir;
  const fs::path victim = dir.path() / "victim";
  write_file(victim, "keep");
  ::chmod(victim.c_str(), 0644);
  const fs::path planted = dir.path() / ".credentials.toml.tmp";
  // Plants hard and symbolic links under the temporary name the whole time.
  std::atomic<bool> stop{false};
  std::thread planter([&] {
    // Even rounds make a hard link and odd rounds a symlink; each is unlinked at once, so the name
    // keeps flipping between present and absent.
    for (unsigned n = 0; !stop; ++n) {
      if (n % 2 == 0) {
        ::link(victim.c_str(), planted.c_str());
      } else {
        ::symlink(victim.c_str(), planted.c_str());
      }
      ::unlink(planted.c_str());
    }
  });
  for (int i = 0; i < 300; ++i) {
    const auto saved = save_credentials(env_for(dir), {"zv_secret", std::nullopt});
    EXPECT_TRUE(saved) << saved.error();
  }
  stop = true;
  planter.join();
  EXPECT_EQ(read_file(victim), "keep");
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644U);
  EXPECT_EQ(read_file(dir.path() / "credentials.toml"), "token = \"zv_secret\"\n");
}

// A FIFO, a symlink to /dev/zero and a file over 1 MiB are each refused with their own reason
// after cannot read and the path.
TEST(Credentials, OnlyARegularFileOfBoundedSizeIsRead) {
  TempDir dir;
  const fs::path path = dir.path() / "credentials.toml";
  const std::string cannot_read = "cannot read " + path.string() + ": ";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string reason;
  };
  const Case cases[] = {
      // Would block an open without O_NONBLOCK until a writer came.
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"link to an endless device", [&] { fs::create_symlink("/dev/zero", path); },
       "not a regular file"},
      {"more than 1 MiB", [&] { write_file(path, "token = \"t\"\n" + std::string(1 << 20, '#')); },
       "larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path);
    c.plant();
    const auto got = load_credentials(env_for(dir));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), cannot_read + c.reason);
  }
  // Exactly the bound is still read.
  fs::remove_all(path);
  const std::string head = "token = \"t\"\n";
  // The file is exactly 1 << 20 bytes: the 12-byte head plus 1048564 # characters, which TOML
  // reads as a comment.
  write_file(path, head + std::string((1 << 20) - head.size(), '#'));
  const auto got = load_credentials(env_for(dir));
  ASSERT_TRUE(got && *got) << got.error();
  EXPECT_EQ((*got)->token, "t");
}

// Each bad file gives an exact error: cannot parse for TOML or field problems, cannot read for
// bytes that are not UTF-8, and any control character inside the token, whether line break, NUL,
// escape or U+0085, is refused.
TEST(Credentials, LoadFailures) {
  TempDir dir;
  const auto path = (dir.path() / "credentials.toml").string();
  const std::pair<std::string, std::string> cases[] = {
      {"api_url = \"https://x\"\n", "cannot parse " + path + ": missing field `token`"},
      {"token = 5\n", "cannot parse " + path + ": invalid type for `token`: expected a string"},
      {"token = \xFF\n", "cannot read " + path + ": stream did not contain valid UTF-8"},
      {"token = \"zv_a\\nb\"\n", "cannot parse " + path + ": `token` holds a control character"},
      {"token = \"zv_a\\r\\nb\"\n", "cannot parse " + path + ": `token` holds a control character"},
      {"token = \"zv_a\\u0000\"\n", "cannot parse " + path + ": `token` holds a control character"},
      {"token = \"zv_\\u001Bb\"\n", "cannot parse " + path + ": `token` holds a control character"},
      {"token = \"zv_\\u0085b\"\n", "cannot parse " + path + ": `token` holds a control character"},
  };
  for (const auto& [content, message] : cases) {
    write_file(path, content);
    const auto got = load_credentials(env_for(dir));
    ASSERT_FALSE(got) << content;
    EXPECT_EQ(got.error(), message);
  }
  // Line breaks around the token are trimmed away before it is used.
  write_file(path, "token = \"\\nzv_ok\\r\\n\"\n");
  const auto trimmed = load_credentials(env_for(dir));
  ASSERT_TRUE(trimmed && *trimmed) << trimmed.error();
  EXPECT_EQ((*trimmed)->token, "\nzv_ok\r\n");
  // A file cut off after the equals sign fails to parse; only the prefix of the message is
  // checked.
  write_file(path, "token = ");
  ASSERT_FALSE(load_credentials(env_for(dir)));
  EXPECT_TRUE(load_credentials(env_for(dir)).error().starts_with("cannot parse " + path + ": "));
}

// A UTF-8 byte order mark at the start is skipped, and other keys and whole tables are ignored;
// api_url stays absent.
TEST(Credentials, BomExtraKeysAndTablesAreAccepted) {
  TempDir dir;
  write_file(dir.path() / "credentials.toml",
             "\xEF\xBB\xBFtoken = \"t\"\nother = 1\n[table]\nx = 2\n");
  const auto got = load_credentials(env_for(dir));
  ASSERT_TRUE(got && *got) << got.error();
  EXPECT_EQ((*got)->token, "t");
  EXPECT_EQ((*got)->api_url, std::nullopt);
}

// A directory named credentials.toml makes load, save and remove each fail instead of being
// treated as missing; load reports the system's Is a directory text.
TEST(Credentials, DirectoryInPlaceOfFile) {
  TempDir dir;
  fs::create_directories(dir.path() / "credentials.toml");
  const auto loaded = load_credentials(env_for(dir));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(),
            "cannot read " + (dir.path() / "credentials.toml").string() + ": Is a directory");
  const auto saved = save_credentials(env_for(dir), {"t", std::nullopt});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(
      saved.error().starts_with("cannot write " + (dir.path() / "credentials.toml").string()));
  const auto removed = remove_credentials(env_for(dir));
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().starts_with("cannot remove "));
}

// An account without a home: a user id that the password database lacks.
TEST(Credentials, NoConfigDirectory) {
  // Running as another user id needs root, so other accounts skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without an account";
  // A user id for which the password database has no entry.
  const uid_t no_account = 54321;
  // Runs in the child: with no HOME and no account home, load and remove report nothing to do,
  // while save fails and save_problem returns that same message naming uid 54321.
  const auto none_anywhere = [] {
    const EnvSnapshot none;
    const auto saved = save_credentials(none, {"t", std::nullopt});
    const bool held =
        account_home() == std::nullopt && load_credentials(none) &&
        *load_credentials(none) == std::nullopt && remove_credentials(none) &&
        *remove_credentials(none) == std::nullopt && !saved &&
        saved.error() ==
            "cannot find a config directory: HOME is not set and the password database has "
            "no home for uid 54321" &&
        save_problem(none) == saved.error();
    // Prints what save returned, so a failing child leaves a clue in the output.
    if (!held) std::fprintf(stderr, "save: %s\n", saved ? "made" : saved.error().c_str());
    return held;
  };
  // The test passes when in_child_as_user returns 0 for this user and check.
  EXPECT_EQ(testing::in_child_as_user(no_account, none_anywhere), 0);
}

// What a save would meet is known before anyone is asked for a token.
TEST(Credentials, SaveProblemIsFoundBeforeTheSave) {
  // save_problem returns nullopt when a save could go ahead, including when folders are still to
  // be made; a file in the way gives cannot create or cannot write, and a 0777 folder is refused
  // as writable by others.
  TempDir dir;
  write_file(dir.path() / "file", "x");
  const auto in = [&](const fs::path& path) {
    return EnvSnapshot{{"ZORAVEL_CONFIG_DIR", path.string()}};
  };
  EXPECT_EQ(save_problem(in(dir.path())), std::nullopt);
  EXPECT_EQ(save_problem(in(dir.path() / "a" / "b")), std::nullopt);
  EXPECT_EQ(save_problem(in(dir.path() / "file" / "sub")),
            "cannot create " + (dir.path() / "file" / "sub").string() + ": Not a directory");
  EXPECT_EQ(save_problem(in(dir.path() / "file")),
            "cannot write " + (dir.path() / "file").string() + ": Not a directory");
  // A relative folder is made in the current one.
  const fs::path before = fs::current_path();
  // The relative folder is resolved from the current directory, so the test moves into dir and
  // back before going on.
  fs::current_path(dir.path());
  EXPECT_EQ(save_problem(in("relative")), std::nullopt);
  fs::current_path(before);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  EXPECT_EQ(save_problem(in(dir.path())),
            dir.path().string() + " is writable by others: mode 0777 lets every user write it");
  // Puts the folder back to owner-only access after the 0777 check.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
}

// Behind a link, the folder that holds the file read must pass the same
// rules as the configuration folder: in one that everyone may write,
// another user could swap a file of their own in.
TEST(Credentials, ALinkIsJudgedByTheFolderOfItsTarget) {
  // A folder everyone may write, even with the sticky bit as in 01777, makes load fail and
  // credentials_fault return the same text; a 0755 folder lets the token be read.
  TempDir dir;
  const fs::path config = dir.path() / "config";
  fs::create_directories(config);
  ASSERT_EQ(::chmod(config.c_str(), 0700), 0);
  struct Case {
    const char* name;
    mode_t target_folder_mode;
    bool refused;
  };
  for (const auto& c : {Case{"a folder everyone may write", 01777, true},
                        Case{"a folder of our own", 0755, false}}) {
    SCOPED_TRACE(c.name);
    const fs::path shared = dir.path() / "shared";
    fs::remove_all(shared);
    fs::remove(config / "credentials.toml");
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), c.target_folder_mode), 0);
    write_file(shared / "creds", "token = \"zv_target\"\n");
    ASSERT_EQ(::chmod((shared / "creds").c_str(), 0600), 0);
    // credentials.toml is a symlink into shared, so the mode of shared, not of config, is what the
    // load judges.
    fs::create_symlink(shared / "creds", config / "credentials.toml");
    const EnvSnapshot env{{"ZORAVEL_CONFIG_DIR", config.string()}};
    const auto loaded = load_credentials(env);
    if (c.refused) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(),
                shared.string() + " is writable by others: mode 1777 lets every user write it");
      EXPECT_EQ(credentials_fault(env), loaded.error());
    } else {
      ASSERT_TRUE(loaded && *loaded) << loaded.error();
      EXPECT_EQ((*loaded)->token, "zv_target");
      EXPECT_EQ(credentials_fault(env), std::nullopt);
    }
  }
}

// The file opened is the one judged and the one read, whatever has taken
// its name since.
TEST(Credentials, AFileReplacedAfterItWasOpenedIsNotTheOneRead) {
  // open_regular_file and read_opened_credentials split a load in two, so the test can rename
  // another file over the path between them.
  TempDir dir;
  const fs::path path = dir.path() / "credentials.toml";
  struct Case {
    const char* name;
    mode_t opened_mode;
    mode_t replacement_mode;
    std::optional<std::string> token;  // none: refused
  };
  for (const auto& c :
       {Case{"a good file, then one everyone may write", 0600, 0666, "zv_opened"},
        Case{"a file everyone may write, then a good one", 0666, 0600, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    write_file(path, "token = \"zv_opened\"\n");
    ASSERT_EQ(::chmod(path.c_str(), c.opened_mode), 0);
    auto opened = open_regular_file(path);
    ASSERT_TRUE(opened);
    const fs::path other = dir.path() / "other";
    write_file(other, "token = \"zv_swapped_in\"\n");
    ASSERT_EQ(::chmod(other.c_str(), c.replacement_mode), 0);
    // Puts a different file under the same name after the open.
    fs::rename(other, path);

    // The result follows the opened file: with 0600 its token zv_opened is read, with 0666 it is
    // refused as Unsafe, whatever the replacement's mode or token.
    const auto read = read_opened_credentials(path, *opened);
    if (c.token) {
      ASSERT_TRUE(read && *read) << read.error().message;
      EXPECT_EQ((*read)->token, *c.token);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, CredentialsProblem::Kind::Unsafe);
      EXPECT_EQ(read.error().message,
                path.string() + " is writable by others: mode 0666 lets every user write it");
    }
  }
}

// With the folder missing, load and remove return nullopt rather than an error; save creates it,
// remove then returns the removed path, and a second remove returns nullopt again.
TEST(Credentials, MissingDirectoryAndRemove) {
  TempDir dir;
  const EnvSnapshot env{{"ZORAVEL_CONFIG_DIR", (dir.path() / "nope").string()}};
  EXPECT_EQ(load_credentials(env).value(), std::nullopt);
  EXPECT_EQ(remove_credentials(env).value(), std::nullopt);
  ASSERT_TRUE(save_credentials(env, {"t", std::nullopt}));
  EXPECT_EQ(remove_credentials(env).value(), dir.path() / "nope" / "credentials.toml");
  EXPECT_EQ(remove_credentials(env).value(), std::nullopt);
}

}  // namespace
}  // namespace zoravel
