// ChunkedVector: a sequence that grows at its end in fixed chunks and is read
// by index, for the many small records a read of every data point or tree row
// gathers before it knows how many there are. Growing never moves what is
// held: a vector that doubles would copy everything at every step and touch
// about twice the memory it ends with, each fresh page a fault. A chunk of
// 128 KiB stays below the size at which the service has glibc map a block on
// its own, so chunks come from the heap's arenas, not one mapping each. The
// container owns its elements; references stay valid until clear() or
// destruction.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace pm {

template <typename T>
class ChunkedVector {
 public:
  static constexpr size_t kChunkBytes = 128 * 1024;
  static constexpr size_t kPerChunk = sizeof(T) >= kChunkBytes ? 1 : kChunkBytes / sizeof(T);

  ChunkedVector() = default;
  ChunkedVector(ChunkedVector&& other) noexcept
      : chunks_(std::move(other.chunks_)), size_(std::exchange(other.size_, 0)) {}
  ChunkedVector& operator=(ChunkedVector&& other) noexcept {
    if (this != &other) {
      clear();
      chunks_ = std::move(other.chunks_);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ChunkedVector(const ChunkedVector&) = delete;
  ChunkedVector& operator=(const ChunkedVector&) = delete;
  ~ChunkedVector() { clear(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  T& operator[](size_t i) { return Slot(i); }
  const T& operator[](size_t i) const {
    return const_cast<ChunkedVector*>(this)->Slot(i);
  }
  T& back() { return Slot(size_ - 1); }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == chunks_.size() * kPerChunk) {
      chunks_.emplace_back(static_cast<Storage*>(::operator new(sizeof(Storage) * kPerChunk)));
    }
    T* slot = new (&chunks_.back()[size_ % kPerChunk]) T(std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }

  // Destroys every element and gives every chunk back.
  void clear() {
    for (size_t i = 0; i < size_; ++i) Slot(i).~T();
    size_ = 0;
    chunks_.clear();
  }

 private:
  // Raw room for one element; the chunk's elements are made in place.
  struct alignas(T) Storage {
    unsigned char bytes[sizeof(T)];
  };
  struct ChunkFree {
    void operator()(Storage* s) const { ::operator delete(s); }
  };

  T& Slot(size_t i) {
    return *std::launder(reinterpret_cast<T*>(&chunks_[i / kPerChunk][i % kPerChunk]));
  }

  std::vector<std::unique_ptr<Storage[], ChunkFree>> chunks_;
  size_t size_ = 0;
};

}  // namespace pm
