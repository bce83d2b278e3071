#include "tlog/process_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace pm::tlog {
namespace {

constexpr std::string_view kPrefix = "log-process-";

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::string Errno(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

Result<ProcessFolder> ProcessFolder::Take(const std::string& dir, const std::string& instance) {
  ProcessFolder folder;
  // Locked under another name first and then renamed: a file of the
  // prefix is always locked while its process lives, so another new
  // process never finds it free between its making and its locking.
  const std::string making = dir + "/new-" + std::string(kPrefix) + instance;
  folder.own_.fd = ::open(making.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (folder.own_.fd < 0) return InternalError(Errno("cannot make", making));
  if (::flock(folder.own_.fd, LOCK_EX | LOCK_NB) != 0) {
    ::unlink(making.c_str());
    return InternalError(Errno("cannot lock", making));
  }
  folder.own_.path = dir + "/" + std::string(kPrefix) + instance;
  if (::rename(making.c_str(), folder.own_.path.c_str()) != 0) {
    ::unlink(making.c_str());
    return InternalError(Errno("cannot rename to", folder.own_.path));
  }
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return InternalError(Errno("cannot read", dir));
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(kPrefix)) continue;
    const std::string path = dir + "/" + std::string(name);
    if (path == folder.own_.path) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // removed meanwhile by another new process
    // Held: that process lives. Free: it has ended, since every process
    // holds its own from its start to its end.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    folder.dead_.push_back(Locked{path, fd});
    folder.dead_tokens_.emplace_back(name.substr(kPrefix.size()));
  }
  return folder;
}

ProcessFolder::ProcessFolder(ProcessFolder&& other) noexcept
    : own_(std::exchange(other.own_, Locked{})),
      dead_(std::move(other.dead_)),
      dead_tokens_(std::move(other.dead_tokens_)) {
  other.dead_.clear();
}

ProcessFolder& ProcessFolder::operator=(ProcessFolder&& other) noexcept {
  if (this != &other) {
    Close();
    own_ = std::exchange(other.own_, Locked{});
    dead_ = std::move(other.dead_);
    other.dead_.clear();
    dead_tokens_ = std::move(other.dead_tokens_);
  }
  return *this;
}

ProcessFolder::~ProcessFolder() { Close(); }

void ProcessFolder::Close() {
  for (Locked& l : dead_) ::close(l.fd);
  dead_.clear();
  if (own_.fd >= 0) ::close(own_.fd);
  own_ = Locked{};
}

void ProcessFolder::RemoveDead() {
  // Unlinked while still locked, so that no other new process takes the
  // file for a live one's in between.
  for (Locked& l : dead_) {
    ::unlink(l.path.c_str());
    ::close(l.fd);
  }
  dead_.clear();
  dead_tokens_.clear();
}

void ProcessFolder::RemoveOwn() {
  if (!own_.path.empty()) ::unlink(own_.path.c_str());
}

}  // namespace pm::tlog
