#pragma once

namespace zelmora {

// Sets how the C library's allocator treats the large buffers a print job needs (rendered bands, page samples, the
// document writer's copies of every image stream). Call first thing in main, before any other thread exists.
void applyMemoryPolicy();

// Hands the memory the allocator keeps for reuse back to the system, e.g. after a long document was rendered, before
// its output is read from a file mapping. Any thread.
void releaseFreeMemory();

} // namespace zelmora
