#pragma once

// git run synchronously for a test's or a benchmark's set-up: an argument list, a fixed identity
// and locale, through QProcess.

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QStringList>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevix::test {

struct GitOutcome {
  int exitCode = -1;
  std::string output;  // standard output, trimmed of its final newline(s)
  std::string error;
};

// Runs git in `directory` and returns what it did; never throws for git's own failure.
inline GitOutcome tryGit(const std::filesystem::path& directory,
                         const std::vector<std::string>& arguments) {
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  const std::pair<const char*, const char*> fixed[] = {
      {"LC_ALL", "C"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_AUTHOR_NAME", "Fixture"},
      {"GIT_AUTHOR_EMAIL", "fixture@example.invalid"},
      {"GIT_COMMITTER_NAME", "Fixture"},
      {"GIT_COMMITTER_EMAIL", "fixture@example.invalid"},
  };
  for (const auto& [key, value] : fixed) {
    environment.insert(QString::fromUtf8(key), QString::fromUtf8(value));
  }
  process.setProcessEnvironment(environment);
  process.setWorkingDirectory(QString::fromStdString(directory.string()));
  QStringList args;
  for (const std::string& argument : arguments) args << QString::fromStdString(argument);
  process.start(QStringLiteral("/usr/bin/git"), args);
  if (!process.waitForFinished(60'000)) throw std::runtime_error("git did not finish");
  GitOutcome outcome{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                     process.readAllStandardOutput().toStdString(),
                     process.readAllStandardError().toStdString()};
  while (!outcome.output.empty() && outcome.output.back() == '\n') outcome.output.pop_back();
  return outcome;
}

// Runs git and returns its output; throws when git fails, so setup faults stop the test early.
inline std::string git(const std::filesystem::path& directory,
                       const std::vector<std::string>& arguments) {
  GitOutcome outcome = tryGit(directory, arguments);
  if (outcome.exitCode != 0) {
    std::string command;
    for (const std::string& argument : arguments) command += " " + argument;
    throw std::runtime_error("git" + command + " failed in " + directory.string() + ": " +
                             outcome.error);
  }
  return outcome.output;
}

}  // namespace trevix::test
