#pragma once

// Where the system's own programs are that the host runs directly, by absolute path, without a
// lookup through PATH: the archive tool, the folder synchroniser and the listener lister. The
// one place that knows where each platform keeps them (macOS's locations there, Debian's here).

#include <string>

namespace trevix {

struct RivuSystemTools {
  std::string tar;
  std::string rsync;
  std::string lsof;
  // Runs the fixed scripts that join two of them (never a command line built from input).
  std::string bash;

  // This machine's programs: on Linux the first of the usual folders that holds an executable
  // one, else the first of them (a start then fails naming it).
  static RivuSystemTools host();
};

}  // namespace trevix
