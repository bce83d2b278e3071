// Reply blocks: the driver's allocator (libbson's memory table), which keeps
// a few of the large blocks the driver frees and hands them out again. A read
// of many documents comes in replies of about 1 MiB, and the driver takes two
// fresh blocks for each (the reply as read and its copy); a bulk write of
// many rows fills a buffer of its own per write. The service maps every block
// of 256 KiB and more on its own (http/socket_setup.h), so each would be new
// pages, every page a fault, unmapped again a moment later.
// Kept blocks are plain malloc blocks: anything may free them, and a block
// the driver frees need not have come from here. The kept blocks are freed
// when the last transfer under way ends (a Cursor in db/mongo.h, a tree
// write's BlocksKept), so they outlive no read or write. A block is asked of
// malloc in whole steps of 256 KiB, so that the next reply, a little larger,
// still fits in it.
#pragma once

#include <cstddef>

namespace pm::db {

// The sizes kept: from the service's mapping threshold up to 4 MiB, at most
// four blocks at a time (two reads' worth).
inline constexpr size_t kSmallestKeptBlock = 256 * 1024;
inline constexpr size_t kLargestKeptBlock = 4 * 1024 * 1024;
inline constexpr size_t kKeptBlocks = 4;

// Makes these the driver's allocation functions. Once, before the driver
// allocates (InitDriver does it); blocks it allocated before are plain malloc
// blocks as well, so an earlier allocation does no harm.
void UseReplyBlocks();

// Frees every kept block.
void ReleaseReplyBlocks();

// A transfer (a cursor's read, a bulk write) begins and ends. When the last
// transfer under way ends, the kept blocks are freed; a short read that ends
// beside a long transfer (the change log's, every second) leaves them to it.
void TransferBegins();
void TransferEnds();

// A transfer for the length of a scope.
class BlocksKept {
 public:
  BlocksKept() { TransferBegins(); }
  ~BlocksKept() { TransferEnds(); }
  BlocksKept(const BlocksKept&) = delete;
  BlocksKept& operator=(const BlocksKept&) = delete;
};

// The driver's allocation functions, open for their test.
void* ReplyBlockMalloc(size_t bytes);
void* ReplyBlockRealloc(void* block, size_t bytes);
void ReplyBlockFree(void* block);
// The number of blocks kept now.
size_t KeptReplyBlocks();

}  // namespace pm::db
