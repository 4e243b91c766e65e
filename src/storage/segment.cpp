#include "storage/segment.h"

namespace nyvalo::storage {

// Four segments, numbered 0 to 3, with 4 as the next number.
SegmentManager SegmentManager::create() { return SegmentManager{{0, 1, 2, 3}, 4}; }

}  // namespace nyvalo::storage
