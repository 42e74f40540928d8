#pragma once

// How many processors the tool may use. Implemented for each operating system
// (tools/posix/Processors.cpp).

namespace tessim::tool {

/// The number of processors this process may run on (what nproc prints); 0 when that cannot
/// be found out.
int availableProcessors();

} // namespace tessim::tool
