// axis::buffer and axis::shared_buffer: the byte blocks the network service
// hands to its user and takes to send.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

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

// Bytes to write that lie in pieces of memory owned elsewhere and shared by
// several writes (scatter/gather): one block of media sent to many
// connections without a copy per connection. The pieces stay valid and
// unchanged for as long as the object lives; a subclass holds what owns them.
class gather_buffer : private boost::noncopyable {
public:
    struct piece {
        const void* data;
        uint32_t size;
    };

    virtual ~gather_buffer() = default;
    void add(const void* data, uint32_t size) {
        pieces_.push_back(piece{data, size});
        size_ += size;
    }
    const std::vector<piece>& pieces() const { return pieces_; }
    uint32_t size() const { return size_; }

private:
    std::vector<piece> pieces_;
    uint32_t size_ = 0;
};

typedef boost::shared_ptr<const gather_buffer> shared_gather;

}  // namespace axis
