# cmake -DROOT=<folder> -DOUT=<file.cpp> -DHEADER=<include> -DNAMESPACE=<ns>
#       -DTYPE=<struct> -DFUNCTION=<name> -P cmake/embed.cmake
# Writes OUT, a C++ source that holds every file under ROOT with its bytes and
# its modification time, so a server carries its pages inside the program.
# HEADER declares, in NAMESPACE, the aggregate TYPE of three members (the
# path below ROOT and the bytes as std::string_view, the time in seconds since
# the Unix epoch as std::int64_t) and std::span<const TYPE> FUNCTION(), which
# OUT defines.
foreach(arg ROOT OUT HEADER NAMESPACE TYPE FUNCTION)
  if(NOT DEFINED ${arg})
    message(FATAL_ERROR "embed.cmake: -D${arg}= is missing")
  endif()
endforeach()
file(RELATIVE_PATH source "${CMAKE_CURRENT_LIST_DIR}/.." "${ROOT}")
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

file(WRITE "${OUT}" "// Generated from ${source} by cmake/embed.cmake; do not edit.
#include <array>

#include \"${HEADER}\"

namespace ${NAMESPACE} {
namespace {
${arrays}
const std::array<${TYPE}, ${i}> kFiles = {{
${rows}}};
}  // namespace

std::span<const ${TYPE}> ${FUNCTION}() { return kFiles; }

}  // namespace ${NAMESPACE}
")
