/*
 * Answers the help and version switches by scanning the command line and printing to standard
 * output. The help text is a fixed usage block followed by a table of environment variables, so a
 * new row in the table appears in the output without further changes. The scan returns an exit
 * status when it printed something and nothing when the program should go on starting.
 */
#include "command_line_help.h"

#include <cstdio>
#include <string_view>

namespace trevix {

namespace {

constexpr const char* kUsage =
    "Usage: trevix-rivu [--inspection]\n"
    "       trevix-rivu --entrypoint trevixRivuPreviewEntrypoint JSON\n"
    "       trevix-rivu --help | --version\n"
    "\n"
    "Trevix Rivu runs AI coding-agent CLIs against your git repositories, alone or with your\n"
    "team's backend.\n"
    "\n"
    "Options:\n"
    "  --inspection   serve the developer inspection hooks on an owner-only local socket (its\n"
    "                 path and token file are printed on standard error)\n"
    "  --entrypoint   run one resident preview engine instead of the main window\n"
    "  -h, --help     print this text and exit\n"
    "  --version      print the version and exit\n";

// Both fields are printed with %s, so they must point to NUL-terminated text; the table uses
// string literals, which live as long as the program.
struct Variable {
  const char* name;
  const char* meaning;
};

// What the program itself reads; variables it only sets for the processes it starts are not
// listed.
constexpr Variable kVariables[] = {
    {"TREVIX_RIVU_BACKEND_URL", "the team backend to use (ws:// or wss://) instead of the "
                                "embedded one in the data folder"},
    {"TREVIX_RIVU_BACKEND_CA", "a PEM file of certificates to trust for that backend"},
    {"TREVIX_RIVU_CLAUDE_EXECUTABLE", "the claude executable to run (else found on PATH)"},
    {"TREVIX_RIVU_CODEX_EXECUTABLE", "the codex executable to run (else found on PATH)"},
    {"TREVIX_RIVU_CODEX_APP_SERVER_URL", "a running codex app server to use"},
    {"TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY",
     "the data folder (default $XDG_DATA_HOME/Trevix Rivu, or ~/.local/share/Trevix Rivu)"},
    {"TREVIX_RIVU_CACHE_DIRECTORY",
     "the cache folder (default $XDG_CACHE_HOME/Trevix Rivu, or ~/.cache/Trevix Rivu)"},
    {"TREVIX_RIVU_HOST_RUNTIME_DIRECTORY",
     "the folder of this computer's runs (default $TMPDIR/Trevix Rivu)"},
    {"TREVIX_RIVU_CACHE_RETENTION_POLICY_JSON", "the cache retention policy, as JSON"},
    {"TREVIX_RIVU_REPOSITORY_STORAGE_KEY", "the key that names the repositories' storage"},
    {"TREVIX_RIVU_SOURCE_WORKERS", "how many runs and source workers this computer offers (1 to 16, "
                                   "default 10)"},
    {"TREVIX_RIVU_STORAGE_DOWNLOAD_HOST", "the host that stored images are downloaded from"},
    {"TREVIX_RIVU_CODE_HOST_API_URL", "the code host's API address"},
    {"TREVIX_RIVU_CODE_HOST_APP_ID", "the code host app's id"},
    {"TREVIX_RIVU_CODE_HOST_PRIVATE_KEY_FILE", "the code host app's private key file"},
    {"TREVIX_RIVU_COLOR_SCHEME", "light or dark, in place of the desktop's colour scheme"},
    {"TREVIX_RIVU_PREVIEW_RUNTIME", "set in a preview instance of the program"},
    {"TREVIX_RIVU_AGENT_PREVIEW_SESSION", "set in an agent's preview session"},
    {"TREVIX_RIVU_ALLOW_WEB_DEBUGGING",
     "1 lets QTWEBENGINE_REMOTE_DEBUGGING reach the web previews (developer machines only)"},
    {"TREVIX_PYTHON", "the Python interpreter that delivery jobs run with"},
    {"QT_QPA_PLATFORM", "the window system plug-in (offscreen runs without a display)"},
};

void printHelp() {
  // fputs prints the text as it stands, so a percent sign added to it needs no escaping.
  std::fputs(kUsage, stdout);
  std::fputs("\nEnvironment:\n", stdout);
  for (const Variable& variable : kVariables) {
    std::printf("  %s\n      %s\n", variable.name, variable.meaning);
  }
}

}  // namespace

// The first matching switch wins: `--version --help` prints just the version. Other arguments are
// skipped, so `--inspection --help` still prints the help and returns 0, while `--entrypoint X
// --help` stops at the first argument and returns nothing, leaving `--help` to the entry point.
std::optional<int> answerInformationSwitch(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // What follows the entry point's name belongs to the entry point.
    if (argument == "--entrypoint") return std::nullopt;
    if (argument == "--help" || argument == "-h") {
      printHelp();
      return 0;
    }
    if (argument == "--version") {
      std::printf("trevix-rivu %s\n", TREVIX_RIVU_VERSION);
      return 0;
    }
  }
  // Also reached with no arguments, since the scan starts after the program's name at index 1.
  return std::nullopt;
}

}  // namespace trevix
