// Writes the page exactly as the program embeds and assembles it, so the browser tests load
// what the window will show: page-dump <main.html> [<legal.html>]
#include <cstdio>
#include <fstream>
#include <string>

#include "app/page_html.hpp"

namespace {

bool writeFile(const char* path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: page-dump <main.html> [<legal.html>]\n");
    return 2;
  }
  if (!writeFile(argv[1], app::HTML())) {
    std::fprintf(stderr, "page-dump: cannot write %s\n", argv[1]);
    return 1;
  }
  if (argc == 3 && !writeFile(argv[2], app::LegalHTML())) {
    std::fprintf(stderr, "page-dump: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
