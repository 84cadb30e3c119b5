/*
 * Prepares cache entries on disk with chosen timestamps and runs a second process against them.
 * The peer is driven through its pipes: a line on its output tells the test how far it got, and
 * closing its input lets it finish. A peer still running when its object is destroyed is killed.
 */
#include "platform/cache/cache_test_support.h"

#include "base/files.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

namespace trevix::test {

namespace fs = std::filesystem;

// Integer division drops the fraction: 5'700'000 microseconds become 5'000'000.
Instant realNow() {
  const Instant now = SystemClock().now();
  return Instant::fromMicrosecondsSinceEpoch(now.microsecondsSinceEpoch() / 1'000'000 * 1'000'000);
}

void setItemTimes(const fs::path& path, Instant time) {
  const std::int64_t us = time.microsecondsSinceEpoch();
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(us / 1'000'000);
  // The remainder becomes nanoseconds: 1'500'000 microseconds give 1 s and 500'000'000 ns.
  times[0].tv_nsec = static_cast<long>(us % 1'000'000) * 1000;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void setTreeTimes(const fs::path& path, Instant time) {
  // The link's own status is read, so a symlink to a directory is stamped but not entered.
  if (fs::is_directory(fs::symlink_status(path))) {
    for (const auto& child : fs::directory_iterator(path)) setTreeTimes(child.path(), time);
  }
  // Comes after the children, because listing a directory can update its access time.
  setItemTimes(path, time);
}

void makeEntry(const fs::path& entry, std::int64_t bytes, Instant lastUse) {
  fs::create_directories(entry);
  writeFile(entry / "output.bin", std::string(static_cast<std::size_t>(bytes), 'x'));
  // Stamped last, since creating the file changes the directory's modification time.
  setTreeTimes(entry, lastUse);
}

std::string controlJson(const std::string& fields) {
  // The fields follow a comma, so they must be at least one JSON member, without braces.
  return R"({"schemaVersion":1,"product":"Trevix Rivu",)" + fields + "}\n";
}

Peer::Peer(const std::vector<std::string>& arguments) : m_process(std::make_unique<QProcess>()) {
  QStringList list;
  for (const std::string& argument : arguments) list << QString::fromStdString(argument);
  m_process->setProgram(QString::fromUtf8(TREVIX_CACHE_PEER));
  m_process->setArguments(list);
  m_process->start();
  EXPECT_TRUE(m_process->waitForStarted(10000));
}

Peer::~Peer() {
  kill();
}

std::string Peer::readLine(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!m_process->canReadLine()) {
    if (std::chrono::steady_clock::now() >= deadline ||
        m_process->state() == QProcess::NotRunning) {
      // Output may still be buffered after exit; an empty result means no complete line came, or a
      // blank one.
      if (!m_process->canReadLine()) return {};
      break;
    }
    m_process->waitForReadyRead(100);
  }
  return m_process->readLine().trimmed().toStdString();
}

void Peer::closeInput() {
  m_process->closeWriteChannel();
}

int Peer::waitForExit(std::chrono::milliseconds bound) {
  // -1 means the peer was still running when the bound ran out.
  if (!m_process->waitForFinished(static_cast<int>(bound.count()))) return -1;
  return m_process->exitCode();
}

std::string Peer::standardError() {
  return m_process->readAllStandardError().toStdString();
}

void Peer::kill() {
  if (m_process->state() != QProcess::NotRunning) {
    m_process->kill();
    m_process->waitForFinished(10000);
  }
}

std::string runPeerPrune(const std::string& support, const std::string& root, bool managed,
                         const std::string& policyJson) {
  Peer peer({"prune", support, root, managed ? "1" : "0", policyJson});
  const std::string line = peer.readLine(std::chrono::seconds(60));
  EXPECT_EQ(peer.waitForExit(), 0) << peer.standardError();
  return line;
}

}  // namespace trevix::test
