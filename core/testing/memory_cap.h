// A bounded peak for tests of memory faults: the address space a process may still take.
#pragma once
#include <cstddef>

namespace tarnix::testing {

// Caps this process's address space (RLIMIT_AS) at what it maps now plus budget_bytes: an
// allocation past it fails as std::bad_alloc instead of taking the machine's memory. The cap
// cannot be raised again, so only a child process sets it (the statement of a death test).
void cap_address_space(std::size_t budget_bytes);

}  // namespace tarnix::testing
