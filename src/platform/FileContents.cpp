#include "platform/FileContents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "common/GlibPtr.h"

namespace k4 {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// O_NONBLOCK keeps a pipe without a writer, or a device, from blocking the open; the type is
// then judged from the descriptor itself, so a name swapped after the check cannot slip through.
Fd openRegular(const std::filesystem::path& file, struct stat& info) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return Fd(-1);
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return Fd(-1);
  return fd;
}

}  // namespace

std::variant<std::string, ReadFailure> readWholeFile(const std::filesystem::path& file, std::size_t maxBytes) {
  struct stat info {};
  Fd fd = openRegular(file, info);
  if (fd.get() < 0) return ReadFailure::Unreadable;
  if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) return ReadFailure::TooBig;
  std::string content;
  content.resize(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  for (;;) {
    char* into = content.data() + filled;
    std::size_t room = content.size() - filled;
    char probe = 0;
    // At the size the file had when opened, one more byte says whether it grew meanwhile.
    if (room == 0) into = &probe, room = 1;
    const ssize_t got = ::read(fd.get(), into, room);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ReadFailure::Unreadable;
    if (got == 0) break;
    if (into == &probe) {
      if (content.size() >= maxBytes) return ReadFailure::TooBig;
      content.resize(content.size() + std::min<std::size_t>(65536, maxBytes - content.size()));
      content[filled] = probe;
    }
    filled += static_cast<std::size_t>(got);
  }
  content.resize(filled);
  return content;
}

bool isReadableRegularFile(const std::filesystem::path& file) {
  struct stat info {};
  return openRegular(file, info).get() >= 0;
}

std::string displayName(const std::filesystem::path& file) {
  GCharPtr name(g_filename_display_basename(file.c_str()));
  return name ? std::string(name.get()) : file.filename().string();
}

}  // namespace k4
