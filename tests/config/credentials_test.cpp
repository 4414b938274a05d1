#include "config/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

EnvSnapshot env_for(const TempDir& dir) { return {{"ZORAVEL_CONFIG_DIR", dir.path().string()}}; }

TEST(ConfigDir, PrefersOverrideThenXdgThenHome) {
  EXPECT_EQ(config_dir({{"ZORAVEL_CONFIG_DIR", "/a"}, {"XDG_CONFIG_HOME", "/x"}}), fs::path("/a"));
  EXPECT_EQ(config_dir({{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}), fs::path("/x/zoravel"));
  EXPECT_EQ(config_dir({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}}),
            fs::path("/h/.config/zoravel"));
  EXPECT_EQ(config_dir({{"HOME", "/h"}}), fs::path("/h/.config/zoravel"));
  EXPECT_EQ(config_dir({{"ZORAVEL_CONFIG_DIR", "  "}}), std::nullopt);
}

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

TEST(Credentials, WritesOneLinePerKeyTokenFirst) {
  TempDir dir;
  ASSERT_TRUE(save_credentials(env_for(dir), {"tok", std::nullopt}));
  EXPECT_EQ(read_file(dir.path() / "credentials.toml"), "token = \"tok\"\n");
  ASSERT_TRUE(save_credentials(env_for(dir), {"tok", "https://x"}));
  EXPECT_EQ(read_file(dir.path() / "credentials.toml"),
            "token = \"tok\"\napi_url = \"https://x\"\n");
}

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
  TempDir dir;
  const auto stale = dir.path() / ".credentials.toml.Ab12Cd.tmp";
  const auto fresh = dir.path() / ".credentials.toml.Xy34Zw.tmp";
  for (const auto& path : {stale, fresh}) write_file(path, "token = \"zv_cut_short\"\n");
  const timespec two_minutes_ago[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), two_minutes_ago, 0), 0);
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
  expected.insert({"credentials.toml", fresh.filename().string()});
  EXPECT_EQ(names, expected);
}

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
  EXPECT_TRUE(whole.contains(text)) << text;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"credentials.toml"});
}

TEST(Credentials, ALinkPlantedBesideTheFileIsNeverWrittenThrough) {
  TempDir dir;
  const fs::path victim = dir.path() / "victim";
  write_file(victim, "keep");
  ::chmod(victim.c_str(), 0644);
  const fs::path planted = dir.path() / ".credentials.toml.tmp";
  // Plants hard and symbolic links under the temporary name the whole time.
  std::atomic<bool> stop{false};
  std::thread planter([&] {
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
  write_file(path, head + std::string((1 << 20) - head.size(), '#'));
  const auto got = load_credentials(env_for(dir));
  ASSERT_TRUE(got && *got) << got.error();
  EXPECT_EQ((*got)->token, "t");
}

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
  write_file(path, "token = ");
  ASSERT_FALSE(load_credentials(env_for(dir)));
  EXPECT_TRUE(load_credentials(env_for(dir)).error().starts_with("cannot parse " + path + ": "));
}

TEST(Credentials, BomExtraKeysAndTablesAreAccepted) {
  TempDir dir;
  write_file(dir.path() / "credentials.toml",
             "\xEF\xBB\xBFtoken = \"t\"\nother = 1\n[table]\nx = 2\n");
  const auto got = load_credentials(env_for(dir));
  ASSERT_TRUE(got && *got) << got.error();
  EXPECT_EQ((*got)->token, "t");
  EXPECT_EQ((*got)->api_url, std::nullopt);
}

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

TEST(Credentials, NoConfigDirectory) {
  const EnvSnapshot none;
  EXPECT_EQ(load_credentials(none).value(), std::nullopt);
  EXPECT_EQ(remove_credentials(none).value(), std::nullopt);
  EXPECT_EQ(save_credentials(none, {"t", std::nullopt}).error(),
            "cannot find a config directory for this OS");
}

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
