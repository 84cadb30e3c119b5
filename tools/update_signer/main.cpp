// Signs the program's update feed and release archives with an Ed25519 key, for tests and
// releases:
//   trevix-update-signer keygen <private-key-file>   writes a new key (owner-only), prints the
//                                                     public key in base64
//   trevix-update-signer public <private-key-file>   prints the public key in base64
//   trevix-update-signer sign <private-key-file> <file>  prints the file's signature in base64
// The private key file holds the raw 32 bytes in base64; it is never printed.

#include "base/crypto.h"
#include "base/ed25519.h"
#include "base/files.h"
#include "base/text.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

namespace {

std::string readWhole(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string privateKey(const std::filesystem::path& path) {
  return trevix::base64Decode(trevix::text::trim(readWhole(path)));
}

int usage() {
  std::fprintf(stderr,
               "usage: trevix-update-signer keygen <key-file> | public <key-file> | "
               "sign <key-file> <file>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  const std::filesystem::path keyFile = argv[2];
  try {
    if (command == "keygen" && argc == 3) {
      const std::string key = trevix::secureRandomBytes(32);
      const mode_t previous = ::umask(077);
      trevix::writeFileAtomically(keyFile, trevix::base64Encode(key) + "\n", ".writing");
      ::umask(previous);
      std::printf("%s\n", trevix::base64Encode(trevix::ed25519PublicKey(key)).c_str());
      return 0;
    }
    if (command == "public" && argc == 3) {
      std::printf("%s\n",
                  trevix::base64Encode(trevix::ed25519PublicKey(privateKey(keyFile))).c_str());
      return 0;
    }
    if (command == "sign" && argc == 4) {
      const std::string signature = trevix::ed25519Sign(privateKey(keyFile), readWhole(argv[3]));
      std::printf("%s\n", trevix::base64Encode(signature).c_str());
      return 0;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "trevix-update-signer: %s\n", error.what());
    return 1;
  }
  return usage();
}
