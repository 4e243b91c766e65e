#include "index/dense/hnsw_build.h"

#include "index/dense/hnsw_reference.h"

namespace nyvalo::index::dense {

std::optional<HnswIndex> build_graph(const HnswIndex* /*previous*/, std::vector<uint64_t> ids,
                                     std::vector<std::vector<float>> vectors) {
  return reference::build_hnsw(std::move(ids), std::move(vectors));
}

}  // namespace nyvalo::index::dense
