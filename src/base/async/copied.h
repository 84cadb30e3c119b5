#pragma once

// QCoro's task promise moves from an lvalue operand of `co_return`: a coroutine that returns a
// member, a capture or a value reached through a pointer into lasting state would empty it.
// `co_return copied(m_value);` hands back a copy and leaves the original as it was.

namespace trevix {

template <typename T>
T copied(const T& value) {
  return value;
}

}  // namespace trevix
