#pragma once

#include <string>
#include <string_view>

namespace trevix {

// The storage roots of one repository.
struct RivuHostStoragePaths {
  std::string cacheDirectory;  // the cache root in force, after its override
  std::string repositoryPath;  // every symbolic link resolved

  // Reads the application's environment: HOME and the TREVIX_RIVU_* overrides, each validated
  // (a bad override fails every caller). Resolves links synchronously; a missing folder fails
  // with "file_system_error".
  static RivuHostStoragePaths resolve(std::string_view repositoryPath);

  // The name of a repository's folders under the managed roots: the folder's name made safe,
  // "-", and the digest of the normalised path.
  static std::string storageKeyForRepository(std::string_view repositoryPath);
};

}  // namespace trevix
