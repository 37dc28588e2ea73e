// Cross-process advisory locks: an exclusive flock(2) on a lock file. Processes that take the
// same lock file take turns; the kernel drops the lock when its holder exits, even on kill -9.
// Locks are per open file description, so two FileLock objects of one process on one file also
// exclude each other.
#pragma once

#include <filesystem>
#include <optional>

namespace corvane::util {

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Waits until the lock on `lock_file` (created with mode 0600 when missing, parent directories
  // too) is held. Throws std::system_error when the file cannot be opened or locked.
  static FileLock acquire(const std::filesystem::path& lock_file);
  // The lock when it is free now; nullopt when another holder has it.
  static std::optional<FileLock> try_acquire(const std::filesystem::path& lock_file);

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  static int open_lock_file(const std::filesystem::path& lock_file);
  int fd_ = -1;
};

}  // namespace corvane::util
