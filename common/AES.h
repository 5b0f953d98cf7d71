// The Rijndael block cipher for keys and blocks of 16, 24 or 32 bytes
// (with 16-byte blocks it is AES), with ECB, CBC and CFB chaining and the
// removal of block padding after decryption.
#pragma once

#include <cstddef>
#include <cstdint>

class AES {
public:
    enum { ECB = 0, CBC = 1, CFB = 2 };
    enum { MAX_BLOCK_SIZE = 32, MAX_ROUNDS = 14, MAX_KC = 8, MAX_BC = 8 };

    AES();
    virtual ~AES();

    // Expands exactly keylength bytes of key (raw bytes) and takes the
    // chain block (zeros for null). Does nothing when the key is null or a
    // length is not 16, 24 or 32.
    void MakeKey(const char* key, const char* chain, int keylength = 16, int blockSize = 16);

    // One block with the current key; nothing before a key is made.
    void EncryptBlock(const char* in, char* result);
    void DecryptBlock(const char* in, char* result);

    // Decrypts n bytes (a multiple of the block size; otherwise nothing
    // happens) and removes the padding: when the last byte p is 1..22 and
    // at most n, the last p bytes equal to p become 0; when one of them
    // differs, the whole output becomes 0 and "remove padding failed!" is
    // printed. CBC and CFB continue the chain across calls.
    void Decrypt(const char* in, char* result, size_t n, int iMode = ECB);
    // The matching encryption of whole blocks (no padding is added); for
    // producing data that Decrypt reads.
    void Encrypt(const char* in, char* result, size_t n, int iMode = ECB);

    // buff ^= chain over one block; nothing before a key is made.
    void Xor(char* buff, const char* chain);

    bool KeyMade() const { return m_bKeyInit; }
    int BlockSize() const { return m_blockSize; }

private:
    void RemovePadding(char* result, size_t n);

    bool m_bKeyInit;
    uint32_t m_Ke[MAX_ROUNDS + 1][MAX_BC];  // encryption round keys
    uint32_t m_Kd[MAX_ROUNDS + 1][MAX_BC];  // decryption round keys (equivalent inverse cipher)
    int m_keylength;
    int m_blockSize;
    int m_iROUNDS;
    char m_chain[MAX_BLOCK_SIZE];   // the running chain block
    uint32_t tk[MAX_KC];            // key expansion work area
};
