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
      m_onLine(std::move(line));
      continue;
    }
    m_buffer.push_back(c);
  }
}

void LineSplitter::finish() {
  if (m_buffer.empty()) return;
  std::string line;
  line.swap(m_buffer);
  m_onLine(std::move(line));
}

}  // namespace trevix
