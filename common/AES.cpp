/*
 * Encrypts and decrypts whole blocks with Rijndael, using tables computed at run time from field
 * arithmetic. MakeKey expands a key into separate round keys for each direction, and the block and
 * buffer methods do nothing until it has succeeded once. EncryptBlock and DecryptBlock load a
 * block into a State, run the rounds and store the result; Encrypt and Decrypt apply them along a
 * buffer. The chain block is kept in the object and moves on with each CBC or CFB block, so
 * decrypting what the same object has encrypted needs another MakeKey first.
 */
#include "AES.h"

#include <cstdio>
#include <cstring>

namespace {

// GF(2^8) with the Rijndael polynomial x^8 + x^4 + x^3 + x + 1.
uint8_t XTime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

// Multiplies by shifting and adding, where adding is XOR: for each set bit of b the matching
// doubling of a goes into r. For Mul(3, 3), r becomes 3, a doubles to 6, and 3 ^ 6 gives 5.
uint8_t Mul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = XTime(a);
        b >>= 1;
    }
    return r;
}

// The S-box and its inverse, computed from their definition: the
// multiplicative inverse followed by the affine transform.
struct Tables {
    uint8_t s[256];
    uint8_t si[256];
    // Powers of two in the field, one for each run of kc schedule words. The longest use is a
    // 16-byte key with 32-byte blocks: 120 words, where i = 116 reads index 116 / 4 - 1 = 28.
    uint8_t rcon[30];
    Tables() {
        // Zero has no inverse and keeps the 0 set here, which gives s[0] = 0x63.
        uint8_t inv[256] = {0};
        for (int a = 1; a < 256; ++a) {
            for (int b = 1; b < 256; ++b) {
                if (Mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)) == 1) {
                    inv[a] = static_cast<uint8_t>(b);
                    break;
                }
            }
        }
        for (int x = 0; x < 256; ++x) {
            const uint8_t b = inv[x];
            auto rotl = [](uint8_t v, int n) { return static_cast<uint8_t>((v << n) | (v >> (8 - n))); };
            // For x = 1 the inverse is 1, the rotations give 2, 4, 8 and 16, their XOR is 0x1f,
            // and 0x1f ^ 0x63 makes s[1] = 0x7c.
            const uint8_t y = static_cast<uint8_t>(b ^ rotl(b, 1) ^ rotl(b, 2) ^ rotl(b, 3) ^ rotl(b, 4) ^ 0x63);
            s[x] = y;
            // The S-box maps no two inputs to the same value, so this fills every entry of the
            // inverse.
            si[y] = static_cast<uint8_t>(x);
        }
        uint8_t r = 1;
        for (uint8_t& c : rcon) {
            c = r;
            r = XTime(r);
        }
    }
};

const Tables& T() {
    // Built on the first call, so the tables are ready even for a caller that runs during static
    // initialization.
    static const Tables tables;
    return tables;
}

// Row shift offsets by block words (4, 6, 8).
int Shift(int bc, int row) {
    static const int offsets[3][4] = {{0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 3, 4}};
    return offsets[bc == 4 ? 0 : bc == 6 ? 1 : 2][row];
}

uint32_t SubWord(uint32_t w) {
    const uint8_t* s = T().s;
    return (uint32_t(s[(w >> 24) & 0xff]) << 24) | (uint32_t(s[(w >> 16) & 0xff]) << 16) |
           (uint32_t(s[(w >> 8) & 0xff]) << 8) | s[w & 0xff];
}

// Multiplies one column by the inverse mixing matrix, with the top byte as row 0. It serves both
// the state and the decryption round keys, which must use the same byte order.
uint32_t InvMixWord(uint32_t w) {
    const uint8_t a0 = static_cast<uint8_t>(w >> 24), a1 = static_cast<uint8_t>(w >> 16),
                  a2 = static_cast<uint8_t>(w >> 8), a3 = static_cast<uint8_t>(w);
    const uint8_t b0 = Mul(a0, 14) ^ Mul(a1, 11) ^ Mul(a2, 13) ^ Mul(a3, 9);
    const uint8_t b1 = Mul(a0, 9) ^ Mul(a1, 14) ^ Mul(a2, 11) ^ Mul(a3, 13);
    const uint8_t b2 = Mul(a0, 13) ^ Mul(a1, 9) ^ Mul(a2, 14) ^ Mul(a3, 11);
    const uint8_t b3 = Mul(a0, 11) ^ Mul(a1, 13) ^ Mul(a2, 9) ^ Mul(a3, 14);
    return (uint32_t(b0) << 24) | (uint32_t(b1) << 16) | (uint32_t(b2) << 8) | b3;
}

// The state: bc columns of four bytes, column c holding bytes 4c..4c+3.
struct State {
    uint8_t b[4][AES::MAX_BC];  // [row][column]
    int bc;

    State(const char* in, int columns) : bc(columns) {
        for (int c = 0; c < bc; ++c)
            for (int r = 0; r < 4; ++r) b[r][c] = static_cast<uint8_t>(in[4 * c + r]);
    }
    void Store(char* out) const {
        for (int c = 0; c < bc; ++c)
            for (int r = 0; r < 4; ++r) out[4 * c + r] = static_cast<char>(b[r][c]);
    }
    void AddKey(const uint32_t* k) {
        // The top byte of a key word belongs to row 0, hence shifts of 24, 16, 8 and 0.
        for (int c = 0; c < bc; ++c)
            for (int r = 0; r < 4; ++r) b[r][c] ^= static_cast<uint8_t>(k[c] >> (24 - 8 * r));
    }
    void Sub(const uint8_t* box) {
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < bc; ++c) b[r][c] = box[b[r][c]];
    }
    void ShiftRows(bool inverse) {
        for (int r = 1; r < 4; ++r) {
            // Built in a separate row, because writing in place would overwrite bytes that are
            // still to be read.
            uint8_t row[AES::MAX_BC];
            const int s = Shift(bc, r);
            for (int c = 0; c < bc; ++c) {
                if (inverse) {
                    // Writes to the place the forward shift reads from. With four columns and row
                    // 1, the forward shift moves column 0 to column 3, and this moves column 3
                    // back to column 0.
                    row[(c + s) % bc] = b[r][c];
                } else {
                    row[c] = b[r][(c + s) % bc];
                }
            }
            std::memcpy(b[r], row, static_cast<size_t>(bc));
        }
    }
    void MixColumns() {
        for (int c = 0; c < bc; ++c) {
            // All four old bytes are needed for each new one, so they are copied first. Below,
            // XTime(a) is a times 2 and XTime(a) ^ a is a times 3.
            const uint8_t a0 = b[0][c], a1 = b[1][c], a2 = b[2][c], a3 = b[3][c];
            b[0][c] = XTime(a0) ^ (XTime(a1) ^ a1) ^ a2 ^ a3;
            b[1][c] = a0 ^ XTime(a1) ^ (XTime(a2) ^ a2) ^ a3;
            b[2][c] = a0 ^ a1 ^ XTime(a2) ^ (XTime(a3) ^ a3);
            b[3][c] = (XTime(a0) ^ a0) ^ a1 ^ a2 ^ XTime(a3);
        }
    }
    void InvMixColumns() {
        for (int c = 0; c < bc; ++c) {
            const uint32_t w = InvMixWord((uint32_t(b[0][c]) << 24) | (uint32_t(b[1][c]) << 16) |
                                          (uint32_t(b[2][c]) << 8) | b[3][c]);
            for (int r = 0; r < 4; ++r) b[r][c] = static_cast<uint8_t>(w >> (24 - 8 * r));
        }
    }
};

}  // namespace

AES::AES() : m_bKeyInit(false), m_keylength(0), m_blockSize(0), m_iROUNDS(0) {
    std::memset(m_Ke, 0, sizeof m_Ke);
    std::memset(m_Kd, 0, sizeof m_Kd);
    std::memset(m_chain, 0, sizeof m_chain);
    std::memset(tk, 0, sizeof tk);
}

AES::~AES() {}

void AES::MakeKey(const char* key, const char* chain, int keylength, int blockSize) {
    auto valid = [](int len) { return len == 16 || len == 24 || len == 32; };
    // Bad arguments return before anything is changed, so an earlier key and its chain stay in
    // use.
    if (key == nullptr || !valid(keylength) || !valid(blockSize)) return;
    m_keylength = keylength;
    m_blockSize = blockSize;
    std::memset(m_chain, 0, sizeof m_chain);
    // Reads blockSize bytes, which may differ from the key length.
    if (chain != nullptr) std::memcpy(m_chain, chain, static_cast<size_t>(blockSize));
    const int kc = keylength / 4;
    const int bc = blockSize / 4;
    // The larger of key and block decides: 16 and 16 bytes give 4 + 6 = 10 rounds, and 32 bytes in
    // either gives 14.
    m_iROUNDS = (kc > bc ? kc : bc) + 6;

    // The key schedule: words w[0 .. bc*(rounds+1)-1], round r using
    // w[r*bc .. r*bc+bc-1].
    const unsigned char* k = reinterpret_cast<const unsigned char*>(key);
    for (int i = 0; i < kc; ++i) {
        tk[i] = (uint32_t(k[4 * i]) << 24) | (uint32_t(k[4 * i + 1]) << 16) |
                (uint32_t(k[4 * i + 2]) << 8) | k[4 * i + 3];
    }
    // From 4 * 11 = 44 words up to 8 * 15 = 120, which is exactly the size of w.
    const int total = bc * (m_iROUNDS + 1);
    uint32_t w[MAX_BC * (MAX_ROUNDS + 1)];
    for (int i = 0; i < total; ++i) {
        if (i < kc) {
            w[i] = tk[i];
            continue;
        }
        uint32_t temp = w[i - 1];
        if (i % kc == 0) {
            temp = SubWord((temp << 8) | (temp >> 24)) ^ (uint32_t(T().rcon[i / kc - 1]) << 24);
        } else if (kc > 6 && i % kc == 4) {
            // Only 32-byte keys reach this extra substitution, halfway through each run of eight
            // words.
            temp = SubWord(temp);
        }
        w[i] = w[i - kc] ^ temp;
    }
    for (int r = 0; r <= m_iROUNDS; ++r) {
        for (int c = 0; c < bc; ++c) m_Ke[r][c] = w[r * bc + c];
    }
    // Decryption keys in reverse round order, inner rounds through the
    // inverse column mixing.
    for (int r = 0; r <= m_iROUNDS; ++r) {
        for (int c = 0; c < bc; ++c) {
            const uint32_t word = m_Ke[m_iROUNDS - r][c];
            // Inverse mixing is linear, so mixing the inner round keys beforehand lets
            // DecryptBlock mix before it adds the key and keep the step order of EncryptBlock. The
            // first and last keys are added outside the mixing rounds and stay plain.
            m_Kd[r][c] = (r == 0 || r == m_iROUNDS) ? word : InvMixWord(word);
        }
    }
    std::memset(tk, 0, sizeof tk);
    m_bKeyInit = true;
}

void AES::EncryptBlock(const char* in, char* result) {
    if (!m_bKeyInit) return;
    const Tables& t = T();
    // The block is copied into the state, so in and result may be the same buffer.
    State s(in, m_blockSize / 4);
    s.AddKey(m_Ke[0]);
    for (int r = 1; r < m_iROUNDS; ++r) {
        s.Sub(t.s);
        s.ShiftRows(false);
        s.MixColumns();
        s.AddKey(m_Ke[r]);
    }
    // The last round leaves out the column mixing, which is why it stands outside the loop.
    s.Sub(t.s);
    s.ShiftRows(false);
    s.AddKey(m_Ke[m_iROUNDS]);
    s.Store(result);
}

void AES::DecryptBlock(const char* in, char* result) {
    if (!m_bKeyInit) return;
    const Tables& t = T();
    State s(in, m_blockSize / 4);
    s.AddKey(m_Kd[0]);
    for (int r = 1; r < m_iROUNDS; ++r) {
        s.Sub(t.si);
        s.ShiftRows(true);
        s.InvMixColumns();
        s.AddKey(m_Kd[r]);
    }
    s.Sub(t.si);
    s.ShiftRows(true);
    s.AddKey(m_Kd[m_iROUNDS]);
    s.Store(result);
}

void AES::Xor(char* buff, const char* chain) {
    if (!m_bKeyInit) return;
    for (int i = 0; i < m_blockSize; ++i) buff[i] ^= chain[i];
}

void AES::Decrypt(const char* in, char* result, size_t n, int iMode) {
    if (!m_bKeyInit || n == 0 || n % static_cast<size_t>(m_blockSize) != 0) return;
    const size_t bs = static_cast<size_t>(m_blockSize);
    char block[MAX_BLOCK_SIZE];  // the input block, kept in case result is in
    for (size_t off = 0; off < n; off += bs) {
        std::memcpy(block, in + off, bs);
        if (iMode == CBC) {
            DecryptBlock(block, result + off);
            Xor(result + off, m_chain);
            // The chain takes the saved input block, since result may already have overwritten it
            // in the buffer.
            std::memcpy(m_chain, block, bs);
        } else if (iMode == CFB) {
            // CFB runs the cipher forward in both directions: it encrypts the chain and XORs the
            // data onto that.
            EncryptBlock(m_chain, result + off);
            Xor(result + off, block);
            std::memcpy(m_chain, block, bs);
        } else {
            DecryptBlock(block, result + off);
        }
    }
    RemovePadding(result, n);
}

void AES::Encrypt(const char* in, char* result, size_t n, int iMode) {
    if (!m_bKeyInit || n == 0 || n % static_cast<size_t>(m_blockSize) != 0) return;
    const size_t bs = static_cast<size_t>(m_blockSize);
    char block[MAX_BLOCK_SIZE];
    for (size_t off = 0; off < n; off += bs) {
        std::memcpy(block, in + off, bs);
        if (iMode == CBC) {
            Xor(block, m_chain);
            EncryptBlock(block, result + off);
            // The next block is chained to the encrypted output, which Decrypt finds again in its
            // input.
            std::memcpy(m_chain, result + off, bs);
        } else if (iMode == CFB) {
            EncryptBlock(m_chain, result + off);
            Xor(result + off, block);
            std::memcpy(m_chain, result + off, bs);
        } else {
            EncryptBlock(block, result + off);
        }
    }
}

void AES::RemovePadding(char* result, size_t n) {
    // Decrypt has already turned away n == 0, so there is a last byte to read.
    const unsigned char p = static_cast<unsigned char>(result[n - 1]);
    // A last byte outside this range is taken as data without padding, and the output stays as it
    // is.
    if (p < 1 || p > 22 || p > n) return;
    for (size_t i = n - p; i < n; ++i) {
        if (static_cast<unsigned char>(result[i]) != p) {
            std::memset(result, 0, n);
            printf("remove padding failed!\n");
            return;
        }
    }
    // The length is not reported back; the padding just becomes zeros. With n = 16 and a last byte
    // of 4, bytes 12 to 15 are cleared.
    std::memset(result + n - p, 0, p);
}
