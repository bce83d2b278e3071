#include "db/reply_blocks.h"

#include <bson/bson.h>
#include <malloc.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace pm::db {
namespace {

struct Kept {
  Mutex mu;
  std::array<void*, kKeptBlocks> blocks GUARDED_BY(mu){};
  std::array<size_t, kKeptBlocks> sizes GUARDED_BY(mu){};  // malloc_usable_size
  size_t transfers GUARDED_BY(mu) = 0;                      // under way
};

// Never destroyed: the driver may free blocks while the process ends.
Kept& KeptOfProcess() {
  static Kept& kept = *new Kept;
  return kept;
}

// The smallest kept block of at least bytes, taken out; null when none is.
void* TakeKept(size_t bytes) {
  Kept& kept = KeptOfProcess();
  MutexLock lock(kept.mu);
  size_t best = kKeptBlocks;
  for (size_t i = 0; i < kKeptBlocks; ++i) {
    if (kept.blocks[i] != nullptr && kept.sizes[i] >= bytes &&
        (best == kKeptBlocks || kept.sizes[i] < kept.sizes[best])) {
      best = i;
    }
  }
  if (best == kKeptBlocks) return nullptr;
  return std::exchange(kept.blocks[best], nullptr);
}

// Keeps block when there is room; false when it must be freed.
bool Keep(void* block, size_t size) {
  Kept& kept = KeptOfProcess();
  MutexLock lock(kept.mu);
  for (size_t i = 0; i < kKeptBlocks; ++i) {
    if (kept.blocks[i] == nullptr) {
      kept.blocks[i] = block;
      kept.sizes[i] = size;
      return true;
    }
  }
  return false;
}

bool Keepable(size_t size) { return size >= kSmallestKeptBlock && size <= kLargestKeptBlock; }

// A size of a kept block's class rounded up to a whole step.
size_t InSteps(size_t bytes) {
  if (bytes < kSmallestKeptBlock || bytes > kLargestKeptBlock) return bytes;
  return (bytes + kSmallestKeptBlock - 1) / kSmallestKeptBlock * kSmallestKeptBlock;
}

void* ReplyBlockCalloc(size_t count, size_t bytes) { return std::calloc(count, bytes); }

void* ReplyBlockAlignedAlloc(size_t alignment, size_t bytes) {
  return std::aligned_alloc(alignment, bytes);
}

}  // namespace

void* ReplyBlockMalloc(size_t bytes) {
  if (bytes >= kSmallestKeptBlock) {
    if (void* kept = TakeKept(bytes)) return kept;
  }
  return std::malloc(InSteps(bytes));
}

void* ReplyBlockRealloc(void* block, size_t bytes) {
  if (block == nullptr) return ReplyBlockMalloc(bytes);
  const size_t size = malloc_usable_size(block);
  // A block of a kept size that is large enough stays (it may be a kept one,
  // larger than asked for); any other goes to realloc, which also shrinks.
  if (size >= bytes && bytes >= kSmallestKeptBlock && Keepable(size)) return block;
  if (bytes >= kSmallestKeptBlock) {
    if (void* kept = TakeKept(bytes)) {
      std::memcpy(kept, block, size < bytes ? size : bytes);
      ReplyBlockFree(block);
      return kept;
    }
  }
  return std::realloc(block, InSteps(bytes));
}

void ReplyBlockFree(void* block) {
  if (block == nullptr) return;
  const size_t size = malloc_usable_size(block);
  if (Keepable(size) && Keep(block, size)) return;
  std::free(block);
}

namespace {

// The kept blocks, taken out, for the caller to free outside the lock.
std::array<void*, kKeptBlocks> TakeAll(Kept& kept) REQUIRES(kept.mu) {
  std::array<void*, kKeptBlocks> taken = kept.blocks;
  kept.blocks.fill(nullptr);
  return taken;
}

}  // namespace

void ReleaseReplyBlocks() {
  std::array<void*, kKeptBlocks> freed{};
  {
    Kept& kept = KeptOfProcess();
    MutexLock lock(kept.mu);
    freed = TakeAll(kept);
  }
  for (void* block : freed) std::free(block);
}

void TransferBegins() {
  Kept& kept = KeptOfProcess();
  MutexLock lock(kept.mu);
  ++kept.transfers;
}

void TransferEnds() {
  std::array<void*, kKeptBlocks> freed{};
  {
    Kept& kept = KeptOfProcess();
    MutexLock lock(kept.mu);
    if (kept.transfers > 0) --kept.transfers;
    if (kept.transfers == 0) freed = TakeAll(kept);
  }
  for (void* block : freed) std::free(block);
}

size_t KeptReplyBlocks() {
  Kept& kept = KeptOfProcess();
  MutexLock lock(kept.mu);
  size_t count = 0;
  for (void* block : kept.blocks) count += block != nullptr ? 1 : 0;
  return count;
}

void UseReplyBlocks() {
  static const bson_mem_vtable_t table = {
      .malloc = ReplyBlockMalloc,
      .calloc = ReplyBlockCalloc,
      .realloc = ReplyBlockRealloc,
      .free = ReplyBlockFree,
      .aligned_alloc = ReplyBlockAlignedAlloc,
      .padding = {},
  };
  bson_mem_set_vtable(&table);
}

}  // namespace pm::db
