# cmake -DINPUT_DIR=dir -DOUTPUT=file.cpp -DNAMESPACE=ns -DFUNCTION=Name -P embed_files.cmake
# Writes a C++ source whose function
#   std::optional<std::string_view> NAMESPACE::FUNCTION(std::string_view file_name)
# returns the bytes of the file of that name in the folder, so that a set of files ships inside
# the program and is found by exact name only.
file(GLOB INPUTS LIST_DIRECTORIES false "${INPUT_DIR}/*.png")
list(SORT INPUTS)
set(body "")
set(table "")
set(index 0)
foreach(input ${INPUTS})
  file(READ "${input}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  get_filename_component(name "${input}" NAME)
  string(APPEND body "constexpr char kFile${index}[] = {${bytes}'\\0'};\n")
  string(APPEND table "    {\"${name}\", {kFile${index}, sizeof kFile${index} - 1}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated at build time from the files it names; edit those instead.
#include <optional>
#include <string_view>
#include <utility>

namespace ${NAMESPACE} {
namespace {
${body}
constexpr std::pair<std::string_view, std::string_view> kFiles[] = {
${table}    {\"\", {}},
};
}  // namespace

std::optional<std::string_view> ${FUNCTION}(std::string_view file_name) {
  if (file_name.empty()) return std::nullopt;
  for (const auto& [name, bytes] : kFiles)
    if (name == file_name) return bytes;
  return std::nullopt;
}

}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
