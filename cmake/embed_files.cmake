# Writes a C++ source that holds the bytes of files built into the program, behind a lookup
# function `std::string_view FUNCTION(std::string_view name)` declared in HEADER (the page
# files of webui/ for app/webui_files.hpp, the legal documents of docs/ for
# core/legal/doc_files.hpp). Run at build time by a custom command, so a changed file
# regenerates only this one source:
#   cmake -DSOURCE_DIR=<dir> -DOUTPUT=<file.cpp> -DFILES="a;b;..." -DHEADER=<x.hpp>
#         -DNAMESPACE=<ns> -DFUNCTION=<name> -P embed_files.cmake
set(body "")
set(table "")
set(n 0)
foreach(name IN LISTS FILES)
  file(READ ${SOURCE_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Line breaks every 24 bytes keep the generated file readable by compilers and people.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char kFile${n}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(kFile${n}), ${size})},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated from ${SOURCE_DIR} by cmake/embed_files.cmake; do not edit.
#include \"${HEADER}\"

#include <array>
#include <utility>

namespace ${NAMESPACE} {
namespace {
${body}
const std::array<std::pair<std::string_view, std::string_view>, ${n}> kFiles{{
${table}}};
}  // namespace

std::string_view ${FUNCTION}(std::string_view name) {
  for (const auto& [n, bytes] : kFiles) {
    if (n == name) return bytes;
  }
  return {};
}

}  // namespace ${NAMESPACE}
")
# Only a changed text touches the output, so an unchanged page does not recompile it.
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
