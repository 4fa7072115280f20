#pragma once

// A growable array of trivially copyable elements, held by malloc and grown
// with realloc: glibc moves the pages of a block as large as a scrape's
// sample buffers with mremap instead of copying them, so that growing it
// neither copies megabytes nor holds the old and the new block resident at
// once, as std::vector's allocate, copy and free does.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace corvid::prom {

template <typename T>
class PodArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  using value_type = T;

  PodArray() = default;
  PodArray(PodArray&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)) {}
  PodArray& operator=(PodArray&& o) noexcept {
    PodArray(std::move(o)).swap(*this);
    return *this;
  }
  PodArray(const PodArray& o) {
    reserve(o.size_);
    if (o.size_ > 0) std::memcpy(data_, o.data_, o.size_ * sizeof(T));
    size_ = o.size_;
  }
  PodArray& operator=(const PodArray& o) {
    if (this != &o) PodArray(o).swap(*this);
    return *this;
  }
  ~PodArray() { std::free(data_); }

  void swap(PodArray& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
  }

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& back() { return data_[size_ - 1]; }

  void reserve(size_t n) {
    if (n > capacity_) reallocate(n);
  }
  // New elements are value-initialized, as std::vector's are.
  void resize(size_t n) {
    reserve(n);
    if (n > size_) std::memset(static_cast<void*>(data_ + size_), 0, (n - size_) * sizeof(T));
    size_ = n;
  }
  void clear() { size_ = 0; }
  // Grows by doubling, as std::vector does.
  void push_back(const T& v) {
    if (size_ == capacity_) {
      const T copy = v;  // `v` may lie in the block that moves
      reallocate(capacity_ == 0 ? 1 : 2 * capacity_);
      data_[size_++] = copy;
      return;
    }
    data_[size_++] = v;
  }
  // Even nothing appended leaves a block: data() then points at memory, as
  // the views of empty texts kept in an arena must.
  void append(const T* from, size_t n) {
    if (capacity_ - size_ < n || capacity_ == 0) {
      size_t capacity = capacity_ == 0 ? 1 : capacity_;
      while (capacity < size_ + n) capacity *= 2;
      reallocate(capacity);
    }
    if (n > 0) std::memcpy(static_cast<void*>(data_ + size_), from, n * sizeof(T));
    size_ += n;
  }

  // The same values as wider integers, in the same block grown in place:
  // from the last element down, each wide value lands on narrow ones
  // already read. This array is left empty.
  template <typename U>
  PodArray<U> Widened() && {
    static_assert(std::is_integral_v<T> && std::is_integral_v<U> && sizeof(U) > sizeof(T));
    PodArray<U> out;
    if (capacity_ == 0) return out;
    void* block = std::realloc(data_, capacity_ * sizeof(U));
    if (block == nullptr) throw std::bad_alloc();
    // Bytes copied, not typed reads and writes: the two kinds overlap.
    auto* bytes = static_cast<unsigned char*>(block);
    for (size_t i = size_; i-- > 0;) {
      T v;
      std::memcpy(&v, bytes + i * sizeof(T), sizeof(T));
      const U w = static_cast<U>(v);
      std::memcpy(bytes + i * sizeof(U), &w, sizeof(U));
    }
    out.data_ = static_cast<U*>(block);
    out.size_ = size_;
    out.capacity_ = capacity_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return out;
  }

 private:
  template <typename>
  friend class PodArray;

  void reallocate(size_t capacity) {
    void* block = std::realloc(data_, capacity * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(block);
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace corvid::prom
