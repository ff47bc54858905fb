#pragma once
// A new file under a name no other file has, made the way mkstemps makes
// one, which Windows lacks.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace base {

// Creates prefix, six random letters or digits and suffix, only when no file
// has that name, open for reading and writing (through OpenFd): the
// descriptor with its name in path, or -1 with errno set.
int CreateUniqueFile(std::string_view prefix, std::string_view suffix, std::string& path, mode_t mode = 0600);

}  // namespace base
