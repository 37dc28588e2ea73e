/*
 * Ties an flock(2) lock to the life of the descriptor it was taken on. acquire and try_acquire
 * open the file, lock it and only then build the object, so a descriptor in fd_ stands for a held
 * lock. Moving hands the descriptor over and leaves -1 behind, which turns release() and the
 * destructor into no-ops there.
 */
#include "corvane/util/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace corvane::util {

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far must go first, or its descriptor would be overwritten and stay open and
    // locked.
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(std::exchange(fd_, -1));
}

int FileLock::open_lock_file(const std::filesystem::path& lock_file) {
  if (lock_file.has_parent_path()) std::filesystem::create_directories(lock_file.parent_path());
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "open lock file " + lock_file.string());
  return fd;
}

FileLock FileLock::acquire(const std::filesystem::path& lock_file) {
  int fd = open_lock_file(lock_file);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // close() may change errno, so the cause is kept for the checks below.
    int saved = errno;
    ::close(fd);
    throw std::system_error(saved, std::generic_category(), "lock " + lock_file.string());
  }
  return FileLock(fd);
}

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& lock_file) {
  int fd = open_lock_file(lock_file);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int saved = errno;
    ::close(fd);
    if (saved == EWOULDBLOCK) return std::nullopt;
    throw std::system_error(saved, std::generic_category(), "lock " + lock_file.string());
  }
  return FileLock(fd);
}

}  // namespace corvane::util
