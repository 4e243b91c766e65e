// Loading a raw vector snapshot blob (read, validate, decode into an owned snapshot) against a
// plain read of the same file.
//   NYVALO_BENCH_BLOB_ROWS  rows of dimension 384 (default 100000)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "index/dense/snapshot_blob.h"

namespace dense = nyvalo::index::dense;

namespace {

// Length of every row's vector. The data array holds rows * kDim floats, so the default 100000
// rows give 38,400,000 floats.
constexpr uint32_t kDim = 384;

// The blob file, written once per run and removed at exit.
struct BlobFile {
  std::filesystem::path path;
  size_t bytes = 0;

  // The row count is parsed in base 10 from the environment, or is 100000 when the variable is
  // unset. Ids run from 1 to rows. Values are uniform in [-1, 1) from a fixed seed of 1, so every
  // run writes the same bytes. The process aborts if the write fails.
  BlobFile() {
    const char* env = std::getenv("NYVALO_BENCH_BLOB_ROWS");
    const size_t rows = env ? std::strtoull(env, nullptr, 10) : 100000;
    dense::VectorSnapshot snapshot;
    snapshot.dim = kDim;
    snapshot.ids.resize(rows);
    snapshot.data.resize(rows * kDim);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (size_t k = 0; k < rows; ++k) snapshot.ids[k] = k + 1;
    for (float& v : snapshot.data) v = uniform(rng);
    // The directory name carries the process id, so runs at the same time use different files. The
    // destructor removes that whole directory.
    path = std::filesystem::temp_directory_path() / ("nyvalo_bench_blob_" + std::to_string(::getpid())) /
           "vectors.bin";
    if (!dense::vector_codec::write_snapshot_file(path, snapshot)) std::abort();
    // The size is taken once from the written file. Each benchmark reads exactly that many bytes
    // and reports it as bytes processed.
    bytes = std::filesystem::file_size(path);
  }
  ~BlobFile() { std::filesystem::remove_all(path.parent_path()); }
};

// A function-local static, so the first benchmark to run writes the file and program exit removes
// it.
const BlobFile& blob_file() {
  static const BlobFile file;
  return file;
}

// Loops because one read may return fewer bytes than asked for. It stops at end of file (0) or on
// an error, and any bytes left unread stay zero.
std::vector<uint8_t> read_whole(const std::filesystem::path& path, size_t size) {
  std::vector<uint8_t> bytes(size);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, bytes.data() + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return bytes;
}

// The baseline: file I/O alone, timed in real time like the other three.
void BM_PlainRead(benchmark::State& state) {
  const BlobFile& file = blob_file();
  for (auto _ : state) {
    auto bytes = read_whole(file.path, file.bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes));
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The file read straight into the snapshot's lists.
void BM_ReadSnapshotFile(benchmark::State& state) {
  const BlobFile& file = blob_file();
  for (auto _ : state) {
    auto snapshot = dense::vector_codec::read_snapshot_file(file.path);
    if (!snapshot) state.SkipWithError(snapshot.error().message.c_str());
    benchmark::DoNotOptimize(snapshot->data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes));
}
BENCHMARK(BM_ReadSnapshotFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Whole file read, then decoded from memory.
void BM_LoadSnapshotBlob(benchmark::State& state) {
  const BlobFile& file = blob_file();
  for (auto _ : state) {
    auto bytes = read_whole(file.path, file.bytes);
    // Decodes from the full in-memory buffer, so the time above BM_PlainRead is the decode cost.
    auto snapshot = dense::vector_codec::decode_snapshot(bytes);
    if (!snapshot) state.SkipWithError(snapshot.error().message.c_str());
    benchmark::DoNotOptimize(snapshot->data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes));
}
BENCHMARK(BM_LoadSnapshotBlob)->Unit(benchmark::kMillisecond)->UseRealTime();

// Decoding alone, from bytes already in memory.
void BM_DecodeSnapshotInMemory(benchmark::State& state) {
  const BlobFile& file = blob_file();
  // Read once, outside the timed loop, so each iteration times only decode_snapshot.
  const auto bytes = read_whole(file.path, file.bytes);
  for (auto _ : state) {
    auto snapshot = dense::vector_codec::decode_snapshot(bytes);
    benchmark::DoNotOptimize(snapshot->data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes));
}
BENCHMARK(BM_DecodeSnapshotInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
