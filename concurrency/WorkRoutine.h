#pragma once

#include <cstdint>

namespace varnock::concurrency {

// What a pool worker calls: the two 32-bit values of the work item and nothing else, so that a
// work item is three plain values and posting allocates nothing.
using WorkRoutine = void (*)(std::int32_t first, std::int32_t second);

// A 32-bit routine address means nothing in a 64-bit process; routines that are to be posted by
// number are registered here instead and posted by the id they got. Ids start at 1 and are never
// reused; 0 is no routine. Registering a routine twice gives its first id. The table is small
// and fixed: registration fails (id 0) once it is full or for a null routine.
std::uint32_t RegisterWorkRoutine(WorkRoutine routine);
// The routine registered under id, or nullptr.
WorkRoutine FindWorkRoutine(std::uint32_t id);

}  // namespace varnock::concurrency
