// The process heap: freed memory handed back to the system. A long-running
// watcher would otherwise keep the peak of its busiest inventory for good,
// in the arenas of the threads that converted.
#pragma once

namespace tess {

// Serves large blocks from their own mappings, which go back to the system
// when freed, instead of from the arenas; the C library would otherwise raise
// that threshold to the largest block freed so far.
void map_large_blocks();

// Returns the free memory of every heap arena to the system, where the C
// library can; elsewhere nothing happens.
void return_free_heap();

}  // namespace tess
