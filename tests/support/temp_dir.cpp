/*
 * Creates a uniquely named folder with mkdtemp and deletes it again, and writes and reads whole
 * files as raw bytes, throwing when creation or file access fails.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace trevix::test {

TempDir::TempDir() {
  // mkdtemp fills in the six X's in place, so the pattern must be writable; afterwards it holds
  // the real name.
  std::string pattern = (std::filesystem::temp_directory_path() / "trevix-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Links in the temporary folder's own path are resolved, so the path equals ones resolved
  // elsewhere.
  m_path = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  // With an error code, remove_all reports failure there instead of throwing from a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("could not write " + path.string());
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("could not read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace trevix::test
