/*
 * Keeps bytes in a circular heap block that doubles as needed up to a bound, and allocates the
 * small owned block. data_in() writes at m_wpos, peek_data() and drop_data() work from m_rpos, and
 * m_len tells how much is held. Growth goes through reset_size(), which lays the bytes out from
 * offset 0 again.
 */
#include "tiny_loop_buffer.h"

#include <algorithm>
#include <cstring>

tiny_loop_buffer::tiny_loop_buffer(int max_capacity)
    : m_cap(kInitialCapacity),
      m_max(std::max(max_capacity, static_cast<int>(kInitialCapacity))),
      m_data(static_cast<uint8_t*>(std::malloc(kInitialCapacity))) {
    // With capacity 0 the next data_in() tries to allocate again through reset_size().
    if (!m_data) m_cap = 0;
}

tiny_loop_buffer::~tiny_loop_buffer() { std::free(m_data); }

int tiny_loop_buffer::reset_size(int new_capacity) {
    if (new_capacity <= m_len) return -1;
    // The old block is released after the copy, so a failed allocation leaves the contents intact.
    auto* fresh = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(new_capacity)));
    if (!fresh) return -1;
    if (m_len > 0) peek_data(fresh, m_len);
    std::free(m_data);
    m_data = fresh;
    m_cap = new_capacity;
    m_rpos = 0;
    m_wpos = m_len;
    return 0;
}

int tiny_loop_buffer::data_in(const void* src, int n) {
    if (n <= 0) return -1;
    // Growing at equality keeps one byte free: 511 bytes fit an empty 512-byte ring, 512 bytes
    // move it to 1024.
    if (n >= m_cap - m_len) {
        long long cap = std::max(m_cap, 1);
        while (n >= cap - m_len) cap *= 2;
        if (cap > m_max || reset_size(static_cast<int>(cap)) != 0) return -1;
    }
    const auto* s = static_cast<const uint8_t*>(src);
    int first = std::min(n, m_cap - m_wpos);
    std::memcpy(m_data + m_wpos, s, static_cast<size_t>(first));
    if (n > first) std::memcpy(m_data, s + first, static_cast<size_t>(n - first));
    m_wpos = (m_wpos + n) % m_cap;
    m_len += n;
    return n;
}

int tiny_loop_buffer::peek_data(void* dst, int n) const {
    if (n <= 0 || n > m_len) return -1;
    auto* d = static_cast<uint8_t*>(dst);
    int first = std::min(n, m_cap - m_rpos);
    std::memcpy(d, m_data + m_rpos, static_cast<size_t>(first));
    if (n > first) std::memcpy(d + first, m_data, static_cast<size_t>(n - first));
    return n;
}

int tiny_loop_buffer::data_out(void* dst, int n) {
    if (peek_data(dst, n) < 0) return -1;
    return drop_data(n);
}

int tiny_loop_buffer::drop_data(int n) {
    if (n < 0 || n > m_len) return -1;
    m_len -= n;
    // An emptied ring restarts at offset 0, which makes wrapped data rarer.
    m_rpos = m_len == 0 ? 0 : (m_rpos + n) % m_cap;
    if (m_len == 0) m_wpos = 0;
    return n;
}

void tiny_loop_buffer::clear() { m_rpos = m_wpos = m_len = 0; }

uint8_t* tiny_loop_buffer::linear() {
    if (m_rpos + m_len > m_cap) {
        // Wrapped: rotate the storage so that the held bytes start at 0.
        std::rotate(m_data, m_data + m_rpos, m_data + m_cap);
        m_rpos = 0;
        m_wpos = m_len % m_cap;
    }
    return m_data + m_rpos;
}

int tiny_mb::set_size(unsigned n) {
    std::free(m_data);
    // One byte is requested for n = 0, so null means failure alone.
    m_data = static_cast<uint8_t*>(std::malloc(n ? n : 1));
    m_size = m_data ? n : 0;
    return m_data ? 0 : -1;
}
