// Buffers kept per thread (the graph walks', the BM25 tokenizer's), so that a thread's next user
// reuses them instead of allocating its own each time.
#pragma once

#include <optional>

namespace nyvalo::base {

// Lends the calling thread's `Buffers` (one set per thread and type, kept between calls, holding
// what the last borrower left in it) for the borrower's lifetime. A borrower on a thread whose
// set is lent already (a walk inside another walk's scoring, or one walk holding buffers of a
// type while it runs another) gets a set of its own, empty, dropped with it. On return, a set
// grown past what is worth keeping is emptied: `Buffers` has trim(), which frees what it holds
// beyond that.
template <class Buffers>
class ThreadScratch {
 public:
  ThreadScratch() {
    Kept& kept = thread_kept();
    if (!kept.lent) {
      kept.lent = true;
      kept_ = &kept;
      buffers_ = &kept.buffers;
    } else {
      buffers_ = &own_.emplace();
    }
  }

  ~ThreadScratch() {
    if (kept_ != nullptr) {
      kept_->buffers.trim();
      kept_->lent = false;
    }
  }

  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;

  Buffers& operator*() const { return *buffers_; }
  Buffers* operator->() const { return buffers_; }
  // True when the thread's kept set is the one lent (not a set of the borrower's own).
  bool kept() const { return kept_ != nullptr; }

 private:
  struct Kept {
    Buffers buffers;
    bool lent = false;
  };

  static Kept& thread_kept() {
    thread_local Kept kept;
    return kept;
  }

  Kept* kept_ = nullptr;
  Buffers* buffers_ = nullptr;
  std::optional<Buffers> own_;
};

}  // namespace nyvalo::base
