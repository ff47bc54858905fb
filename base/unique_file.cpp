/*
 * Makes a file under a random name by letting the open itself tell whether the name is free, and
 * draws another name when it is taken.
 */
#include "base/unique_file.h"

#include <fcntl.h>

#include <cerrno>
#include <random>

#include "base/os_file.h"

namespace base {

int CreateUniqueFile(std::string_view prefix, std::string_view suffix, std::string& path, mode_t mode) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  for (int tries = 0; tries < 100; ++tries) {
    path.assign(prefix);
    for (int i = 0; i < 6; ++i) path += kChars[rd() % (sizeof kChars - 1)];
    path.append(suffix);
    // O_EXCL makes the check and the creation one step, so no other process can take the name in
    // between.
    const int fd = OpenFd(path, O_RDWR | O_CREAT | O_EXCL, mode);
    // Another name can cure only EEXIST; other errors go back at once with errno as the open left
    // it.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace base
