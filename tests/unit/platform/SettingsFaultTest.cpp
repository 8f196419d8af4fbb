// Settings across launches while the disk misbehaves. Each case runs in a child process, so that
// a changed filesystem identity or a private mount stays there; the child reports the first broken
// expectation, or why the case cannot run here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "platform/SqliteSettings.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using k4::SqliteSettings;
using k4::test::TempDir;

constexpr int kSkip = 77;

struct ChildResult {
  int status = 1;
  std::string message;
};

// Runs `body` in a child process. The body returns its exit status (0 when all held, kSkip when
// the case cannot be set up on this machine) and what went wrong or why it was skipped.
ChildResult inChild(const std::function<ChildResult()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {1, "pipe failed"};
  const pid_t child = fork();
  if (child < 0) return {1, "fork failed"};
  if (child == 0) {
    close(fds[0]);
    const ChildResult outcome = body();
    if (write(fds[1], outcome.message.data(), outcome.message.size()) < 0) _exit(2);
    _exit(outcome.status);
  }
  close(fds[1]);
  ChildResult result;
  char buffer[512];
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) result.message.append(buffer, got);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Root is allowed everything by permission bits; looking at files as "nobody" makes read-only
// files and folders mean what they mean for a user.
void actAsOrdinaryUser() {
  if (geteuid() == 0) setfsuid(65534);
}

void actAsSelf() {
  if (geteuid() == 0) setfsuid(0);
}

void chmodPath(const fs::path& path, fs::perms perms) { fs::permissions(path, perms); }

bool writeAll(const fs::path& file, std::size_t chunk) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string data(chunk, 'f');
  while (::write(fd, data.data(), data.size()) > 0) {
  }
  ::close(fd);
  return true;
}

// A private, small tmpfs over `dir` for this child only. Empty on success, else why not.
std::string mountSmallDisk(const fs::path& dir) {
  if (unshare(CLONE_NEWNS) != 0) {
    // Without the right to mount, a user namespace of our own still allows a tmpfs.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("cannot make mounts private: ") + std::strerror(errno);
  if (mount("k4test", dir.c_str(), "tmpfs", 0, "size=1m,mode=0777") != 0)
    return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
  return {};
}

enum class When { AtLaunch, DuringRun };

struct Fault {
  const char* name;
  When when;
  bool damaged;  // real damage: the file is set aside and a fresh one serves
  std::function<std::string(const fs::path& dir)> prepare;  // before the first launch; "" or why not
  std::function<void(const fs::path& dir)> apply;
  std::function<void(const fs::path& dir)> lift;
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

std::string check(bool ok, const std::string& what) { return ok ? "" : what; }

int asideFiles(const fs::path& dir) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    count += entry.path().filename().string().starts_with("settings.db.damaged-");
  return count;
}

// First launch healthy, second under the fault, third after it is lifted.
std::string threeLaunches(const Fault& fault, const fs::path& dir) {
  const fs::path file = dir / "settings.db";
  {
    SqliteSettings first(file);
    if (!first.set("kept", "value 1") || !first.set("other", std::string(3000, 'x'))) return "first launch could not store";
  }
  if (fault.when == When::AtLaunch) fault.apply(dir);
  std::string failure;
  {
    SqliteSettings second(file);
    if (fault.when == When::DuringRun) fault.apply(dir);
    if (fault.damaged) {
      failure += check(second.get("kept") == std::nullopt, "damaged file still served; ");
    } else {
      failure += check(second.get("kept") == "value 1", "stored value not read under the fault; ");
    }
    second.set("kept", "changed");
    second.set("new", std::string("fresh\0value", 11));
    failure += check(second.get("kept") == "changed", "a set was not seen by the next get; ");
    failure += check(second.get("new") == std::string("fresh\0value", 11), "a new value was not seen; ");
    failure += check(asideFiles(dir) == (fault.damaged ? 1 : 0), "wrong number of files set aside; ");
  }
  fault.lift(dir);
  if (!fault.damaged) {
    SqliteSettings third(file);
    failure += check(third.get("other") == std::string(3000, 'x'), "a value was lost after the fault; ");
    const auto kept = third.get("kept");
    failure += check(kept == "value 1" || kept == "changed", "the value set before the fault was lost; ");
  }
  return failure;
}

const fs::perms kOpen = fs::perms::all;
const fs::perms kReadOnlyFile = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
const fs::perms kReadOnlyDir = kReadOnlyFile | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
const fs::perms kReadWriteFile = kReadOnlyFile | fs::perms::owner_write | fs::perms::group_write |
                                 fs::perms::others_write;

const Fault kFaults[] = {
    {"full disk at launch", When::AtLaunch, false, mountSmallDisk,
     [](const fs::path& dir) { writeAll(dir / "filler", 4096); },
     [](const fs::path& dir) { fs::remove(dir / "filler"); }},
    {"disk fills during the run", When::DuringRun, false, mountSmallDisk,
     [](const fs::path& dir) { writeAll(dir / "filler", 4096); },
     [](const fs::path& dir) { fs::remove(dir / "filler"); }},
    {"read-only file", When::AtLaunch, false, [](const fs::path&) { return std::string(); },
     [](const fs::path& dir) {
       chmodPath(dir / "settings.db", kReadOnlyFile);
       actAsOrdinaryUser();
     },
     [](const fs::path& dir) {
       actAsSelf();
       chmodPath(dir / "settings.db", kReadWriteFile);
     }},
    {"unwritable directory", When::AtLaunch, false, [](const fs::path&) { return std::string(); },
     [](const fs::path& dir) {
       chmodPath(dir / "settings.db", kReadWriteFile);
       chmodPath(dir, kReadOnlyDir);
       actAsOrdinaryUser();
     },
     [](const fs::path& dir) {
       actAsSelf();
       chmodPath(dir, kOpen);
     }},
    {"pages scribbled over", When::AtLaunch, true, [](const fs::path&) { return std::string(); },
     [](const fs::path& dir) {
       std::fstream f(dir / "settings.db", std::ios::in | std::ios::out | std::ios::binary);
       f.seekp(4096);
       const std::string noise(8192, '\x5a');
       f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
     },
     [](const fs::path&) {}},
    {"not a database", When::AtLaunch, true, [](const fs::path&) { return std::string(); },
     [](const fs::path& dir) { std::ofstream(dir / "settings.db", std::ios::binary) << std::string(8192, 'T'); },
     [](const fs::path&) {}},
};

class SettingsFaults : public testing::TestWithParam<Fault> {};

TEST_P(SettingsFaults, OnlyRealDamageSetsTheFileAsideAndNoSetIsLost) {
  const Fault& fault = GetParam();
  TempDir dir;
  // Others must reach the directory for the "nobody" identity used as root.
  chmodPath(dir.path(), kOpen);
  const ChildResult result = inChild([&] {
    if (std::string why = fault.prepare(dir.path()); !why.empty()) return ChildResult{kSkip, why};
    std::string failure = threeLaunches(fault, dir.path());
    return ChildResult{failure.empty() ? 0 : 1, failure};
  });
  if (result.status == kSkip) GTEST_SKIP() << "cannot set up " << fault.name << " here: " << result.message;
  EXPECT_EQ(result.status, 0) << fault.name << ": " << result.message;
}

INSTANTIATE_TEST_SUITE_P(Table, SettingsFaults, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<Fault>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

}  // namespace
