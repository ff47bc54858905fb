# cmake -DROOT=<folder> -DOUT=<file.cpp> -P embed.cmake
# Writes OUT, a C++ source that holds every file under ROOT with its bytes and
# its modification time, so the dashboard carries its page inside the program.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${ROOT}" "${ROOT}/*")
list(SORT files)

set(arrays "")
set(rows "")
set(i 0)
foreach(rel IN LISTS files)
  file(READ "${ROOT}/${rel}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # Sixteen bytes a line keeps the generated source readable in a diff.
  string(REGEX REPLACE "(................................)" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  file(TIMESTAMP "${ROOT}/${rel}" mtime "%s" UTC)
  string(REPLACE "\\" "\\\\" name "${rel}")
  string(REPLACE "\"" "\\\"" name "${name}")
  # The trailing zero gives an empty file an array too.
  string(APPEND arrays "const unsigned char kFile${i}[] = {\n${bytes}0};\n")
  string(APPEND rows "    {\"${name}\", {reinterpret_cast<const char*>(kFile${i}), ${size}}, ${mtime}},\n")
  math(EXPR i "${i} + 1")
endforeach()

file(WRITE "${OUT}" "// Generated from internal/web/static by embed.cmake; do not edit.
#include <array>

#include \"internal/web/static_files_internal.h\"

namespace zelt::web {
namespace {
${arrays}
const std::array<EmbeddedFile, ${i}> kFiles = {{
${rows}}};
}  // namespace

std::span<const EmbeddedFile> EmbeddedFiles() { return kFiles; }

}  // namespace zelt::web
")
