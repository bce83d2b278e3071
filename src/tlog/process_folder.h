// ProcessFolder: the state folder's record of the processes using it. Each
// process holds an exclusive lock (flock) on a file of its own there,
// log-process-<instance token>, for its whole life; the kernel lets the
// lock go when the process ends, however it ends. A new process that can
// lock another's file knows that process is dead, at once, where its
// heartbeat in the database would say so only 15 s later. Only for
// processes on one machine sharing the folder (a local disk: flock over a
// network file system may not exclude).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace pm::tlog {

class ProcessFolder {
 public:
  ProcessFolder() = default;
  // Makes and locks this process's file in dir, then locks the files of
  // every earlier process of dir it can: those processes are dead
  // (Dead()).
  [[nodiscard]] static Result<ProcessFolder> Take(const std::string& dir,
                                                  const std::string& instance);
  ProcessFolder(ProcessFolder&& other) noexcept;
  ProcessFolder& operator=(ProcessFolder&& other) noexcept;
  ProcessFolder(const ProcessFolder&) = delete;
  ProcessFolder& operator=(const ProcessFolder&) = delete;
  // Closes what it holds (the process's own lock goes with it).
  ~ProcessFolder();

  // The instance tokens of the dead processes found by Take.
  const std::vector<std::string>& Dead() const { return dead_tokens_; }
  // Removes the dead processes' files, once what they left is given up.
  void RemoveDead();
  // Removes this process's own file: for a clean stop, once the database
  // no longer counts it alive.
  void RemoveOwn();

 private:
  struct Locked {
    std::string path;
    int fd = -1;
  };
  void Close();

  Locked own_;
  std::vector<Locked> dead_;
  std::vector<std::string> dead_tokens_;
};

}  // namespace pm::tlog
