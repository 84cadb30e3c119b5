#pragma once

#include <QtCore/QByteArray>

#include <functional>
#include <string>

namespace trevix {

// Splits a program's output stream into lines at "\n", "\r\n" or "\r" (a "\r\n" split across two
// chunks is still one break). Lines are handed over without their break; the buffer grows with
// one line.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string)> onLine) : m_onLine(std::move(onLine)) {}
  void append(const QByteArray& bytes);
  // The last line when the stream ended without a break.
  void finish();

 private:
  std::function<void(std::string)> m_onLine;
  std::string m_buffer;
  bool m_afterCarriageReturn = false;
};

}  // namespace trevix
