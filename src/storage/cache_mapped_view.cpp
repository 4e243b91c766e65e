/*
 * Opens the views kept beside mapped files, and turns a parse or open failure into an absent view.
 */
#include "storage/cache_mapped_view.h"

#include <utility>

namespace nyvalo::storage::cache {

std::optional<index::sparse::Bm25LexiconView> open_lexicon_view(std::span<const uint8_t> bytes) {
  Result<index::sparse::Bm25LexiconView> view = index::sparse::Bm25LexiconView::parse(bytes);
  if (!view) return std::nullopt;
  return std::move(*view);
}

std::optional<index::sparse::Bm25RouteView> open_route_view(std::span<const uint8_t> bytes) {
  Result<index::sparse::Bm25RouteView> view = index::sparse::Bm25RouteView::open(bytes);
  if (!view) return std::nullopt;
  // The entries are indexed once here, so each lookup on the cached view skips that step.
  view->index_entries();
  return std::move(*view);
}

}  // namespace nyvalo::storage::cache
