/*
 * Checks end to end that zoravel refuses a credentials file, or its folder, when someone other
 * than the user could write it or owns it, and that it then contacts nobody. Each case in k_faults
 * changes the freshly made folder or file in one way. The tests replay every case through several
 * commands, through doctor and through login, rebuilding the fixture with SetUp and removing the
 * folder after each pass. Cases that need another owner run only as root; otherwise a skip reports
 * them after the checks that could run.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/accounts.h"
#include "support/process.h"
#include "support/stand_in.h"

namespace zoravel::testing {
namespace {

namespace fs = std::filesystem;

// The token given through the environment. It differs from the one planted in the file, so output
// that shows it proves it came from the environment.
const std::string k_token = "zv_access_0123456789abcd";
// The owner given to the planted file or folder in the cases that need root.
constexpr uid_t k_other_uid = 65534;

// Another user on the machine has put a file of theirs where ours is read:
// it names their service, which would receive the token of the environment.
class CredentialsAccessE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_);
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    write_file(file_,
               "token = \"zv_planted_token_000000\"\napi_url = \"" + service_.url() + "\"\n");
    ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);
    // Only ping is scripted. Commands that reach the service, such as doctor, get an answer, and
    // tests that expect silence check that even this went unused.
    service_.script("GET", "/api/v1/ping", {200, {}, R"({"ok":true})"});
  }

  // Runs zoravel with the fixture folder as its config folder and with the token and service
  // address taken from the environment.
  ProcessResult run(const std::vector<std::string>& args,
                    std::optional<std::string> stdin_data = std::nullopt) {
    ProcessOptions options;
    // Whatever the settings set aside, only this machine is ever reached.
    options.env = {{"ZORAVEL_CONFIG_DIR", dir_.string()},
                   {"ZORAVEL_TOKEN", k_token},
                   {"ZORAVEL_API_URL", service_.url()}};
    options.stdin_data = std::move(stdin_data);
    return run_zoravel(args, options);
  }

  TempDir root_;
  // Members are built in declaration order. root_ must come before dir_, and dir_ before file_,
  // because each default uses the one above it.
  fs::path dir_ = root_.path() / "zoravel";
  fs::path file_ = dir_ / "credentials.toml";
  StandIn service_;
};

// One way to make the credentials unfit, paired with the message zoravel must give for it.
struct Fault {
  const char* name;
  // Set where the fault takes a chown to another uid, which only root may do.
  bool needs_root;
  bool folder;  // the fault is the folder's, not only the file's
  // Makes the fault; returns why it cannot be made here, or nothing.
  std::function<std::optional<std::string>(const fs::path& dir, const fs::path& file)> make;
  // The start of the message, after the faulty path.
  std::string message;
};

// Gives the path the owner and group. On failure it returns the reason that prepare reports;
// otherwise it returns nothing.
std::optional<std::string> chown_or_why(const fs::path& path, uid_t uid, gid_t gid) {
  if (::chown(path.c_str(), uid, gid) != 0) return "cannot chown " + path.string();
  return std::nullopt;
}

// The last case finds a group that has other members and gives it write access to the folder. If
// no such group exists, the case fails through prepare rather than being skipped.
const Fault k_faults[] = {
    {"world-writable file", false, false,
     [](const fs::path&, const fs::path& file) -> std::optional<std::string> {
       ::chmod(file.c_str(), 0666);
       return std::nullopt;
     },
     " is writable by others: mode 0666 lets every user write it"},
    {"world-writable folder", false, true,
     [](const fs::path& dir, const fs::path&) -> std::optional<std::string> {
       ::chmod(dir.c_str(), 0777);
       return std::nullopt;
     },
     " is writable by others: mode 0777 lets every user write it"},
    {"file of another user", true, false,
     [](const fs::path&, const fs::path& file) {
       return chown_or_why(file, k_other_uid, k_other_uid);
     },
     " belongs to another user: "},
    {"folder of another user", true, true,
     [](const fs::path& dir, const fs::path&) {
       return chown_or_why(dir, k_other_uid, k_other_uid);
     },
     " belongs to another user: "},
    {"folder writable by a shared group", true, true,
     [](const fs::path& dir, const fs::path&) -> std::optional<std::string> {
       const auto gid = shared_group(::geteuid());
       if (!gid) return "no group here has members besides us";
       ::chmod(dir.c_str(), 0770);
       return chown_or_why(dir, ::geteuid(), *gid);
     },
     " is writable by others: mode 0770 lets group "},
};

// Applies the fault. A reason returned by make becomes a non-fatal failure naming the case, and
// false tells the caller to skip that pass.
bool prepare(const Fault& fault, const fs::path& dir, const fs::path& file) {
  if (auto why = fault.make(dir, file)) {
    ADD_FAILURE() << fault.name << ": " << *why;
    return false;
  }
  return true;
}

TEST_F(CredentialsAccessE2e, EveryCommandRefusesAndSendsNothing) {
  for (const auto& fault : k_faults) {
    // The GTEST_SKIP after the loop reports these cases.
    if (fault.needs_root && ::geteuid() != 0) continue;  // reported by the skip below
    // SetUp rebuilds the folder that the previous pass removed.
    SetUp();
    if (!prepare(fault, dir_, file_)) continue;
    // The message names the folder for folder faults and the file otherwise. For example, the
    // world-writable folder gives dir_ followed by " is writable by others: mode 0777 ...".
    const fs::path& faulty = fault.folder ? dir_ : file_;
    const std::string error = "error: " + faulty.string() + fault.message;
    for (const auto& args :
         {std::vector<std::string>{"status", "run1"}, std::vector<std::string>{"test", "none.deb"},
          std::vector<std::string>{"distros"}, std::vector<std::string>{"logout"}}) {
      const auto r = run(args);
      EXPECT_EQ(r.exit_code, 2) << fault.name << " " << args[0];
      EXPECT_TRUE(r.err.starts_with(error)) << fault.name << " " << args[0] << ": " << r.err;
      // Checks for exactly one line feed, at the end. On empty output both sides equal npos, so it
      // is the starts_with check above that rules out empty output.
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << fault.name << ": one line: " << r.err;
    }
    EXPECT_TRUE(fs::exists(file_)) << fault.name << ": logout deleted nothing";

    const auto doctor = run({"doctor"});
    EXPECT_EQ(doctor.exit_code, 2) << fault.name;
    EXPECT_NE(doctor.out.find("Config file: " + file_.string() + " (refused: " + faulty.string() +
                              fault.message),
              std::string::npos)
        << fault.name << ": " << doctor.out;
    // These are the first characters of k_token, not of the planted token.
    EXPECT_NE(doctor.out.find("Token:       zv_acc"), std::string::npos) << doctor.out;
    EXPECT_TRUE(doctor.err.starts_with(error)) << fault.name << ": " << doctor.err;

    EXPECT_TRUE(service_.requests().empty()) << fault.name;
    // The next case starts over with a fresh folder.
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }
  // Skipping only after the loop keeps any failures from the cases that ran, while still marking
  // the run as partial.
  if (::geteuid() != 0) GTEST_SKIP() << "files of other users need root to make; checked the rest";
}

// Login may overwrite a faulty file after a warning, and must then leave a file owned by us, with
// mode 0600, holding the new token. A faulty folder is refused before any request.
TEST_F(CredentialsAccessE2e, LoginReplacesAFaultyFileButNeverSavesIntoAFaultyFolder) {
  for (const auto& fault : k_faults) {
    if (fault.needs_root && ::geteuid() != 0) continue;
    SetUp();
    if (!prepare(fault, dir_, file_)) continue;
    const fs::path& faulty = fault.folder ? dir_ : file_;
    const auto before = service_.requests().size();
    const auto r = run({"login", "--with-token"}, k_token + "\n");
    if (fault.folder) {
      EXPECT_EQ(r.exit_code, 2) << fault.name;
      EXPECT_TRUE(r.err.starts_with("error: " + faulty.string() + fault.message))
          << fault.name << ": " << r.err;
      EXPECT_EQ(service_.requests().size(), before) << fault.name;
    } else {
      EXPECT_EQ(r.exit_code, 0) << fault.name << ": " << r.err;
      EXPECT_TRUE(r.err.starts_with("warning: " + faulty.string() + fault.message))
          << fault.name << ": " << r.err;
      EXPECT_NE(r.err.find("; logging in replaces it\n"), std::string::npos) << r.err;
      struct stat st {};
      ASSERT_EQ(::stat(file_.c_str(), &st), 0);
      // For the file owned by another user, an owner of ours shows the file was replaced rather
      // than written in place.
      EXPECT_EQ(st.st_uid, ::geteuid()) << fault.name;
      // Masking with 07777 drops the file-type bits but keeps setuid, setgid and sticky, so those
      // must be clear as well.
      EXPECT_EQ(st.st_mode & 07777, 0600U) << fault.name;
      EXPECT_NE(read_file(file_).find(k_token), std::string::npos);
    }
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "files of other users need root to make; checked the rest";
}

// Nothing is read from a folder without credentials.toml, so only a save
// there is refused: login stops before it asks for the token.
TEST_F(CredentialsAccessE2e, AFaultyFolderWithoutTheFileStopsOnlyLogin) {
  // Only the folder is faulty. With no file present, there is nothing to refuse on reading.
  fs::remove(file_);
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const auto doctor = run({"doctor"});
  EXPECT_EQ(doctor.exit_code, 0) << doctor.err;
  EXPECT_NE(doctor.out.find("Config file: " + file_.string() + " (not found)\n"), std::string::npos)
      << doctor.out;
  // The single request is doctor's ping.
  ASSERT_EQ(service_.requests().size(), 1U);

  // Login refuses before asking for the token, so the request count stays at one and no file
  // appears.
  const auto login = run({"login", "--with-token"}, k_token + "\n");
  EXPECT_EQ(login.exit_code, 2);
  EXPECT_EQ(login.err, "error: " + dir_.string() +
                           " is writable by others: mode 0777 lets every user write it\n");
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(service_.requests().size(), 1U);
}

// A link to a file in a folder everyone may write lets another user swap a
// file of their own in at any moment: the folder of the file read is judged.
TEST_F(CredentialsAccessE2e, ALinkIntoAFolderEveryoneMayWriteIsRefused) {
  const fs::path shared = root_.path() / "shared";
  fs::create_directory(shared);
  // Mode 01777 makes the folder writable by everyone, with the sticky bit set. The message must
  // report it as 1777, and the sticky bit does not let it pass.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  // The real file moves into shared and file_ becomes a link to it, so zoravel reads through the
  // link.
  fs::rename(file_, shared / "credentials.toml");
  fs::create_symlink(shared / "credentials.toml", file_);
  // The refusal names the folder of the link target, not dir_, which still has mode 0700.
  const std::string fault =
      shared.string() + " is writable by others: mode 1777 lets every user write it";
  const auto status = run({"status", "run1"});
  EXPECT_EQ(status.exit_code, 2);
  EXPECT_EQ(status.err, "error: " + fault + "\n");
  const auto doctor = run({"doctor"});
  EXPECT_EQ(doctor.exit_code, 2);
  EXPECT_NE(doctor.out.find("Config file: " + file_.string() + " (refused: " + fault + ")\n"),
            std::string::npos)
      << doctor.out;
  EXPECT_TRUE(service_.requests().empty());
}

// A group that holds only the owner gives no one else write access, so mode 0770 on the folder and
// 0660 on the file are accepted.
TEST_F(CredentialsAccessE2e, AFolderWritableByTheOwnersPrivateGroupIsUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder a group";
  // The pair's first member is compared with our uid, and the second is used as the group in the
  // chown below.
  const auto own = private_group(::geteuid());
  if (!own || own->first != ::geteuid()) GTEST_SKIP() << "root has no group of its own here";
  ASSERT_EQ(::chown(dir_.c_str(), own->first, own->second), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0770), 0);
  ASSERT_EQ(::chmod(file_.c_str(), 0660), 0);
  const auto r = run({"doctor"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Config file: " + file_.string() + " (present)\n"), std::string::npos)
      << r.out;
  // Doctor reached the service once, after reading the file as present.
  EXPECT_EQ(service_.requests().size(), 1U);
}

}  // namespace
}  // namespace zoravel::testing
