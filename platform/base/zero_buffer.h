// A fixed-size array of a trivially copyable type that starts as zero bytes
// on pages of its own, which the kernel gives only when they are first
// written: the parts of a screen that nothing has written (an idle
// session's rows below its prompt) take no memory, and all of it goes back
// to the system when the array goes.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace platform {

template <class T>
class zero_buffer {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    zero_buffer() = default;
    explicit zero_buffer(std::size_t n) { reset(n); }
    zero_buffer(const zero_buffer&) = delete;
    zero_buffer& operator=(const zero_buffer&) = delete;
    zero_buffer(zero_buffer&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
    zero_buffer& operator=(zero_buffer&& o) noexcept {
        zero_buffer(std::move(o)).swap(*this);
        return *this;
    }
    ~zero_buffer() { clear(); }

    // n elements, every byte zero; what was there is gone.
    void reset(std::size_t n) {
        clear();
        if (n == 0) return;
        void* m = ::mmap(nullptr, Bytes(n), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        // Where the system makes huge pages of its own accord, the first
        // write would take a whole one.
        (void)::madvise(m, Bytes(n), MADV_NOHUGEPAGE);
        p_ = static_cast<T*>(m);
        n_ = n;
    }
    void clear() noexcept {
        if (p_ != nullptr) ::munmap(p_, Bytes(n_));
        p_ = nullptr;
        n_ = 0;
    }
    void swap(zero_buffer& o) noexcept {
        std::swap(p_, o.p_);
        std::swap(n_, o.n_);
    }

    T* data() noexcept { return p_; }
    const T* data() const noexcept { return p_; }
    std::size_t size() const noexcept { return n_; }
    bool empty() const noexcept { return n_ == 0; }
    T& operator[](std::size_t i) noexcept { return p_[i]; }
    const T& operator[](std::size_t i) const noexcept { return p_[i]; }
    T* begin() noexcept { return p_; }
    T* end() noexcept { return p_ + n_; }
    const T* begin() const noexcept { return p_; }
    const T* end() const noexcept { return p_ + n_; }

private:
    static std::size_t Bytes(std::size_t n) {
        static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        if (n > (static_cast<std::size_t>(-1) - page) / sizeof(T)) throw std::bad_alloc();
        return (n * sizeof(T) + page - 1) / page * page;
    }

    T* p_ = nullptr;
    std::size_t n_ = 0;
};

}  // namespace platform
