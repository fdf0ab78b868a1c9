// update-driver: the app's install path from a release archive, for the end-to-end update
// test, with the trusted key and the installed tree given on the command line instead of the
// build's keys and the running executable's tree:
//
//   update-driver --key BASE64 --tree DIR ARCHIVE
//
// Verifies and unpacks ARCHIVE exactly as the app does, then starts the real installer
// helper with this process as the parent to wait for, and exits. Exit status 0 when the
// helper was started, 3 when the archive was refused (signature), 1 for any other error.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "app/single_instance.hpp"
#include "app/update.hpp"
#include "p2p/base/encoding.hpp"

int main(int argc, char** argv) {
  std::string keyText, tree, archive;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--key" && i + 1 < argc) {
      keyText = argv[++i];
    } else if (a == "--tree" && i + 1 < argc) {
      tree = argv[++i];
    } else {
      archive = a;
    }
  }
  if (keyText.empty() || tree.empty() || archive.empty()) {
    std::cerr << "usage: update-driver --key BASE64 --tree DIR ARCHIVE\n";
    return 2;
  }
  const std::string_view texts[] = {keyText};
  const auto keys = core::updatesig::keysFrom(texts);
  const std::string tmp = app::updateTmpDir();
  auto prepared = app::prepareArchive(archive, keys, tmp);
  if (!prepared) {
    std::cout << "refused: " << prepared.error().message() << "\n";
    return core::updatesig::isUpdateRefused(prepared.error()) ? 3 : 1;
  }
  auto st = app::startHelper({.source = prepared->tree,
                              .dest = tree,
                              .socket = app::SingleInstance(tmp).socketPath(),
                              .tmpDir = tmp,
                              .parentPid = static_cast<int>(::getpid())});
  if (!st) {
    std::cout << "error: " << st.error().message() << "\n";
    return 1;
  }
  std::cout << "handed over " << prepared->version << "\n";
  return 0;
}
