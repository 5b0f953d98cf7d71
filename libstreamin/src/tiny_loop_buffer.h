// A growable byte ring (doubling capacity, one byte always free) with an
// upper bound on its capacity, plus a small owned heap block.
#ifndef TINY_LOOP_BUFFER_H
#define TINY_LOOP_BUFFER_H

#include <cstdint>
#include <cstdlib>

class tiny_loop_buffer {
public:
    static constexpr int kInitialCapacity = 512;
    static constexpr int kDefaultMaxCapacity = 16 * 1024 * 1024;

    explicit tiny_loop_buffer(int max_capacity = kDefaultMaxCapacity);
    ~tiny_loop_buffer();
    tiny_loop_buffer(const tiny_loop_buffer&) = delete;
    tiny_loop_buffer& operator=(const tiny_loop_buffer&) = delete;

    // Appends n bytes, doubling the capacity while n >= free space. Returns
    // n, or -1 for n <= 0 or when the bytes would need a capacity beyond the
    // bound (nothing is taken then).
    int data_in(const void* src, int n);
    // Copies n bytes out from the read position and removes them; -1 when
    // n <= 0 or more than held.
    int data_out(void* dst, int n);
    // As data_out without removing.
    int peek_data(void* dst, int n) const;
    // Removes n bytes; -1 when more than held.
    int drop_data(int n);
    int get_lenght() const { return m_len; }
    int get_capacity() const { return m_cap; }
    int get_max_capacity() const { return m_max; }
    // Moves the held bytes into new storage of the given capacity (which
    // must exceed the held length); 0, or -1 when allocation fails.
    int reset_size(int new_capacity);
    // Empties the buffer; the storage stays.
    void clear();
    // The held bytes as one contiguous block (rearranged in place when they
    // wrap). Valid until the next change.
    uint8_t* linear();
    // The byte at offset i from the read position (i < held length).
    uint8_t at(int i) const { return m_data[(m_rpos + i) % m_cap]; }
    // The first n held bytes where they lie, when they do not wrap; null
    // when they wrap or fewer are held. Valid until the next change.
    const uint8_t* contiguous(int n) const {
        return n > 0 && n <= m_len && m_rpos + n <= m_cap ? m_data + m_rpos : nullptr;
    }

private:
    int m_cap;
    int m_max;
    uint8_t* m_data;
    int m_rpos = 0;
    int m_wpos = 0;
    int m_len = 0;
};

// One heap block from malloc, owned.
class tiny_mb {
public:
    tiny_mb() = default;
    explicit tiny_mb(unsigned size) { set_size(size); }
    ~tiny_mb() { std::free(m_data); }
    tiny_mb(const tiny_mb&) = delete;
    tiny_mb& operator=(const tiny_mb&) = delete;

    // Frees the old block and allocates n bytes: 0, or -1 when malloc fails.
    int set_size(unsigned n);
    uint8_t* get_data() const { return m_data; }
    unsigned get_size() const { return m_size; }

private:
    uint8_t* m_data = nullptr;
    unsigned m_size = 0;
};

#endif  // TINY_LOOP_BUFFER_H
