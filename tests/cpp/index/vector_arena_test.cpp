// The vector arena keeps rows in chunks that never move; whoever else holds a chunk (a graph
// over its rows) keeps the values it took while the arena overwrites, removes and appends rows.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "index/vector_arena.h"

namespace nyvalo::index {
namespace {

// Rows of 1024 values: 512 rows to a chunk, so a few hundred rows span several chunks.
constexpr size_t kDim = 1024;

std::vector<float> row_values(uint32_t seed) {
  std::vector<float> v(kDim);
  for (size_t d = 0; d < kDim; ++d) v[d] = static_cast<float>(seed) + static_cast<float>(d) * 0.5f;
  return v;
}

// A row as a graph holds it: its chunk, where its values start and what they were.
struct HeldRow {
  std::shared_ptr<const dense::RowBlock> chunk;
  const float* at;
  std::vector<float> values;
};

struct Model {
  std::vector<uint64_t> ids;
  std::vector<std::vector<float>> rows;
};

::testing::AssertionResult arena_matches(const VectorArena& arena, const Model& model) {
  if (arena.size() != model.ids.size()) return ::testing::AssertionFailure() << "row count " << arena.size();
  for (size_t r = 0; r < arena.size(); ++r) {
    if (arena.ids[r] != model.ids[r]) return ::testing::AssertionFailure() << "id of row " << r;
    if (std::memcmp(arena.row_data(r), model.rows[r].data(), kDim * sizeof(float)) != 0) {
      return ::testing::AssertionFailure() << "values of row " << r;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(VectorArena, HeldRowsKeepTheirValuesWhileTheArenaChanges) {
  // Each case: how often (in 8) a step removes, overwrites or appends, and how many rows first.
  struct Case {
    const char* name;
    uint32_t removes, overwrites;  // of 8; the rest append
    size_t start_rows;
  };
  const Case cases[] = {
      {"appends while the first chunk grows", 0, 1, 0},
      {"overwrites over three chunks", 0, 5, 1200},
      {"removals that empty chunks, then appends", 6, 0, 1100},
      {"mixed", 3, 2, 600},
  };
  for (const Case& c : cases) {
    std::mt19937 rng(static_cast<uint32_t>(c.start_rows) + c.removes);
    VectorArena arena;
    arena.set_dim(kDim);
    ASSERT_EQ(arena.rows_per_chunk(), 512u);
    Model model;
    uint32_t next_seed = 1;
    uint64_t next_id = 0;
    const auto append = [&] {
      const std::vector<float> v = row_values(next_seed++);
      arena.append(next_id, v, 0);
      model.ids.push_back(next_id++);
      model.rows.push_back(v);
    };
    for (size_t k = 0; k < c.start_rows; ++k) append();
    std::vector<HeldRow> held;
    for (int step = 0; step < 1500; ++step) {
      if (!model.ids.empty() && rng() % 4 == 0) {  // a graph takes a row
        const size_t r = rng() % model.ids.size();
        held.push_back({arena.chunk_of(r), arena.row_data(r), model.rows[r]});
      }
      const uint32_t op = rng() % 8;
      if (op < c.removes && !model.ids.empty()) {
        const size_t r = rng() % model.ids.size();
        const bool last = r + 1 == model.ids.size();
        const std::optional<uint64_t> moved = arena.remove(r);
        EXPECT_EQ(moved.has_value(), !last) << c.name;
        if (!last) {
          model.ids[r] = model.ids.back();
          model.rows[r] = model.rows.back();
          EXPECT_EQ(*moved, model.ids[r]) << c.name;
        }
        model.ids.pop_back();
        model.rows.pop_back();
      } else if (op < c.removes + c.overwrites && !model.ids.empty()) {
        const size_t r = rng() % model.ids.size();
        const std::vector<float> v = row_values(next_seed++);
        arena.overwrite(r, v);
        model.rows[r] = v;
      } else {
        append();
      }
      for (const HeldRow& h : held) {
        ASSERT_EQ(std::memcmp(h.at, h.values.data(), kDim * sizeof(float)), 0) << c.name << " step " << step;
      }
      if (step % 100 == 0) {
        ASSERT_TRUE(arena_matches(arena, model)) << c.name << " step " << step;
      }
    }
    EXPECT_TRUE(arena_matches(arena, model)) << c.name;
    size_t in_view = 0;
    const dense::RowTable view = arena.table();
    view.for_each_run([&](size_t first, size_t count, const float* data) {
      for (size_t r = first; r < first + count; ++r) {
        EXPECT_EQ(data + (r - first) * kDim, arena.row_data(r)) << c.name;
        EXPECT_EQ(view.row(r), arena.row_data(r)) << c.name;
      }
      in_view += count;
    });
    EXPECT_EQ(in_view, arena.size()) << c.name;
  }
}

// A chunk nobody else holds is written in place: the rows do not move.
TEST(VectorArena, UnsharedChunksAreWrittenInPlace) {
  VectorArena arena;
  arena.set_dim(kDim);
  for (uint32_t k = 0; k < 600; ++k) arena.append(k, row_values(k), 0);
  const float* second = arena.row_data(520);
  const float* first = arena.row_data(3);
  arena.overwrite(520, row_values(9000));
  arena.remove(3);
  EXPECT_EQ(arena.row_data(520), second);
  EXPECT_EQ(arena.row_data(3), first);
  EXPECT_EQ(arena.row(3)[0], 599.0f);  // the last row moved in
  EXPECT_EQ(arena.row(520)[0], 9000.0f);
}

// Room readied ahead (as a load does once it knows its row count) holds the rows appended into
// it, in order, whether the reserve falls short, fits or is left partly unused; rows removed and
// appended after it behave as without it.
TEST(VectorArena, ReservedRoomHoldsTheRowsAppendedIntoIt) {
  struct Case {
    size_t before, reserved, appended;
  };
  for (const Case c : {Case{0, 1500, 1500}, Case{0, 600, 1300}, Case{700, 2000, 900}, Case{5, 10, 3}}) {
    SCOPED_TRACE(std::to_string(c.before) + " rows, " + std::to_string(c.reserved) + " reserved, " +
                 std::to_string(c.appended) + " appended");
    VectorArena arena;
    arena.set_dim(kDim);
    Model model;
    const auto append = [&](uint32_t n) {
      model.ids.push_back(n);
      model.rows.push_back(row_values(n));
      arena.append(n, model.rows.back(), 0);
    };
    uint32_t next = 0;
    for (size_t i = 0; i < c.before; ++i) append(next++);
    arena.reserve(c.reserved);
    for (size_t i = 0; i < c.appended; ++i) append(next++);
    arena.drop_reserve();
    EXPECT_TRUE(arena_matches(arena, model));
    // The last row moves into the place of the first; appends continue after the reserve is gone.
    if (const std::optional<uint64_t> moved = arena.remove(0)) {
      model.ids[0] = model.ids.back();
      model.rows[0] = model.rows.back();
    }
    model.ids.pop_back();
    model.rows.pop_back();
    for (size_t i = 0; i < 600; ++i) append(next++);
    EXPECT_TRUE(arena_matches(arena, model));
  }
}

// A load reads rows into the places reserve readied, then appends them from there: those rows
// stay where they were read (no copy), rows from elsewhere after them are copied in behind them,
// and an arena the readied rows were moved into (the table's store taking a load's) holds both.
TEST(VectorArena, RowsReadIntoReadiedPlacesStayThere) {
  VectorArena loaded;
  loaded.set_dim(kDim);
  loaded.reserve(1100);  // room for more rows than are read into it: 1100 rows in three chunks
  Model model;
  std::vector<const float*> places;
  for (uint32_t r = 0; r < 700; ++r) {
    const std::vector<float> values = row_values(r);
    std::memcpy(loaded.ready_row(r), values.data(), kDim * sizeof(float));
    places.push_back(loaded.ready_row(r));
    model.ids.push_back(r);
    model.rows.push_back(values);
  }
  VectorArena store = std::move(loaded);
  for (uint32_t r = 0; r < 700; ++r) store.append(r, {places[r], kDim}, 0);
  for (uint32_t r = 700; r < 1000; ++r) {
    model.ids.push_back(r);
    model.rows.push_back(row_values(r));
    store.append(r, model.rows.back(), 0);
  }
  store.drop_reserve();
  EXPECT_TRUE(arena_matches(store, model));
  for (uint32_t r = 0; r < 700; ++r) ASSERT_EQ(store.row_data(r), places[r]) << "row " << r;
}

}  // namespace
}  // namespace nyvalo::index
