#pragma once

#include <QtCore/QByteArray>

#include <cstddef>
#include <functional>
#include <limits>
#include <string>

namespace trevix {

// Splits a program's output stream into lines at "\n", "\r\n" or "\r" (a "\r\n" split across two
// chunks is still one break). Lines are handed over without their break; the buffer grows with
// one line, up to `maxLineBytes`: a line that grows past it is dropped whole, and `onOverflow`
// runs once for it, so that a program writing without an end cannot make its reader hold it all.
class LineSplitter {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  explicit LineSplitter(std::function<void(std::string)> onLine,
                        std::size_t maxLineBytes = kUnbounded,
                        std::function<void()> onOverflow = {})
      : m_onLine(std::move(onLine)),
        m_maxLineBytes(maxLineBytes),
        m_onOverflow(std::move(onOverflow)) {}
  void append(const QByteArray& bytes);
  // The last line when the stream ended without a break.
  void finish();
  // Some line grew past the limit.
  bool hasOverflowed() const { return m_overflowed; }

 private:
  std::function<void(std::string)> m_onLine;
  std::size_t m_maxLineBytes;
  std::function<void()> m_onOverflow;
  std::string m_buffer;
  bool m_afterCarriageReturn = false;
  bool m_dropping = false;  // the current line is past the limit
  bool m_overflowed = false;
};

}  // namespace trevix
