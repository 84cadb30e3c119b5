/*
 * Cuts arriving chunks into lines byte by byte, carrying the unfinished line and the break and
 * overflow states from one append() to the next; finish() belongs after the last chunk.
 */
#include "platform/process/line_splitter.h"

namespace trevix {

void LineSplitter::append(const QByteArray& bytes) {
  for (const char c : bytes) {
    if (c == '\n' && m_afterCarriageReturn) {
      m_afterCarriageReturn = false;
      continue;
    }
    m_afterCarriageReturn = false;
    if (c == '\n' || c == '\r') {
      m_afterCarriageReturn = c == '\r';
      std::string line;
      line.swap(m_buffer);
      if (m_dropping) {
        m_dropping = false;
        continue;
      }
      m_onLine(std::move(line));
      continue;
    }
    if (m_dropping) continue;
    // With a limit of 4, "abcd" is kept and a fifth byte drops the line.
    if (m_buffer.size() >= m_maxLineBytes) {
      m_dropping = true;
      m_overflowed = true;
      std::string().swap(m_buffer);
      if (m_onOverflow) m_onOverflow();
      continue;
    }
    m_buffer.push_back(c);
  }
}

void LineSplitter::finish() {
  if (m_dropping) {
    m_dropping = false;
    return;
  }
  if (m_buffer.empty()) return;
  std::string line;
  line.swap(m_buffer);
  m_onLine(std::move(line));
}

}  // namespace trevix
