// The immutable attribute through the file system's flags, as chattr sets it.
#include "kova/testkit/immutable_file.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>

namespace kova::testkit {
namespace {

bool set_immutable(const std::filesystem::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

ImmutableFile::ImmutableFile(std::filesystem::path path, std::string_view text) : path_(std::move(path)) {
  std::ofstream(path_, std::ios::binary) << text;
  set_ = set_immutable(path_, true);
}

ImmutableFile::~ImmutableFile() {
  if (set_) set_immutable(path_, false);
}

}  // namespace kova::testkit
