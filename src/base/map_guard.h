// Keeps a read of a mapped file that another process cut short (truncated in place) from killing
// the process: the pages past the file's new end fault (SIGBUS) when read, and the fault handler
// installed here puts zero pages over the rest of that mapping, marks the mapping cut and lets
// the read go on. The holder then refuses what it read from it (MappedFile::cut), naming the file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace nyvalo::base {

// Registers a mapping of `length` bytes at `address` of the file named `name` (which must outlive
// the registration); `cut` is set when a read past the file's end faulted inside it. Installs the
// fault handler on first use. A full registry leaves the mapping unguarded (a fault in it then
// ends the process as before). Answers the guard's slot, or -1.
int guard_mapping(const void* address, size_t length, const char* name, std::atomic<bool>* cut);
// Forgets the mapping of the slot guard_mapping answered (before it is unmapped); -1: nothing.
void unguard_mapping(int slot);

// How many faults in guarded mappings were met since the process started.
uint64_t mapping_cuts();

// What a read that met a cut map says after the file's name.
inline constexpr const char* kCutShortText = "file was cut short while it was read";

// The names of the files whose maps were cut since the count was `before` (the last 16 cuts at
// most), each once.
std::vector<std::string> files_cut_since(uint64_t before);

// What a read's answer becomes when it began at cut count `before`: the answer while no guarded
// map was cut since, else a failure naming the files cut, "{path}: file was cut short while it
// was read" (what the read took from them past the cut were zeros).
Failure cut_short_failure(uint64_t before);
template <class T>
Result<T> unless_cut(uint64_t before, Result<T> answer) {
  if (answer && mapping_cuts() != before) return std::unexpected(cut_short_failure(before));
  return answer;
}

}  // namespace nyvalo::base
