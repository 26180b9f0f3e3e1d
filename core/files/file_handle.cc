/*
 * Closes an owned descriptor once: a move leaves -1 in the source, and negative values are not
 * passed to close.
 */
#include "core/files/file_handle.h"

#include <unistd.h>

#include <utility>

namespace tess {

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

FileHandle::FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

}  // namespace tess
