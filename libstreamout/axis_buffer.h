// axis::buffer and axis::shared_buffer: the byte blocks the network service
// hands to its user and takes to send.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <boost/make_shared.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

namespace axis {

// A growable block of bytes on the heap. It never shrinks: resizing down only
// lowers the size, so a buffer reused within its capacity does not allocate.
class buffer : private boost::noncopyable {
public:
    buffer() = default;
    ~buffer() { std::free(data_); }

    // Allocates exactly n bytes and keeps the first min(size, n) bytes.
    void reserve(uint32_t n) {
        unsigned char* block = static_cast<unsigned char*>(std::malloc(n ? n : 1));
        if (!block) throw std::bad_alloc();
        if (data_) {
            std::memcpy(block, data_, size_ < n ? size_ : n);
            std::free(data_);
        }
        data_ = block;
        capacity_ = n;
    }

    void resize(uint32_t n) {
        if (capacity_ < n) reserve(n);
        size_ = n;
    }

    unsigned char* raw_data() const { return data_; }
    uint32_t size() const { return size_; }
    uint32_t capacity() const { return capacity_; }

private:
    unsigned char* data_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t size_ = 0;
};

// A shared handle on one buffer; never empty. Copies share the bytes.
class shared_buffer {
public:
    shared_buffer() : buf_(boost::make_shared<buffer>()) {}
    shared_buffer(const shared_buffer&) = default;
    shared_buffer& operator=(const shared_buffer&) = default;
    // Moving takes the other handle's buffer; the moved-from handle is left
    // sharing it, so no handle is ever empty.
    shared_buffer(shared_buffer&& other) noexcept : buf_(other.buf_) {}
    shared_buffer& operator=(shared_buffer&& other) noexcept {
        buf_ = other.buf_;
        return *this;
    }

    void reset() { buf_ = boost::make_shared<buffer>(); }
    unsigned char* raw_data() const { return buf_->raw_data(); }
    uint32_t size() const { return buf_->size(); }
    void resize(uint32_t n) { buf_->resize(n); }
    uint32_t capacity() const { return buf_->capacity(); }

private:
    boost::shared_ptr<buffer> buf_;
};

}  // namespace axis
