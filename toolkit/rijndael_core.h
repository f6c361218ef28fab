// Rijndael block engine behind TCipher_Rijndael: key schedule and block runs.
//
// The schedule is the cipher's 480-byte key area: bytes 0-239 hold the encryption round
// keys 0..rounds (16 bytes each, in the byte order of the standard), bytes 240-479 the same
// with InvMixColumns applied to round keys 1..rounds-1, for the equivalent inverse cipher.
// Every engine reads exactly this layout, so a schedule made once serves all of them and
// they give identical bytes.
#ifndef MOX_TOOLKIT_RIJNDAEL_CORE_H
#define MOX_TOOLKIT_RIJNDAEL_CORE_H

#include <cstddef>
#include <cstdint>

namespace mox::detail {

inline constexpr int32_t RijndaelBlockSize = 16;
inline constexpr int32_t RijndaelMaxKeySize = 32;
inline constexpr int32_t RijndaelScheduleSize = 480;
inline constexpr int32_t RijndaelDecryptOffset = 240;

// Rounds for a key of size bytes after zero padding: 10 up to 16, 12 up to 24, else 14.
int32_t RijndaelRounds(int32_t size) noexcept;

// Builds both halves of the schedule from a 32-byte zero-padded key. Keys of up to 24
// bytes expand as the standard does; 25-32-byte keys use the library's own step.
void RijndaelExpandKey(const uint8_t key[32], int32_t rounds, uint8_t schedule[480]) noexcept;

// Any rounds value other than 12 and 14 runs 10 rounds, so a cipher marked initialised
// without a key still stays inside its schedule.
inline int32_t RijndaelSafeRounds(int32_t rounds) noexcept {
    return (rounds == 12 || rounds == 14) ? rounds : 10;
}

// One engine: a set of block operations over a schedule. Runs take whole blocks from src
// and write them to dst; src and dst are either the same address or do not overlap.
// feedback is the 16-byte chaining register of the mode, read and updated.
struct TRijndaelEngine {
    const char* name;
    void (*encrypt)(const uint8_t* schedule, int32_t rounds, uint8_t* block);
    void (*decrypt)(const uint8_t* schedule, int32_t rounds, uint8_t* block);
    // The library's own chaining: C = E(P ^ F), F = C ^ F.
    void (*encryptCTS)(const uint8_t* schedule, int32_t rounds, const uint8_t* src, uint8_t* dst,
                       size_t blocks, uint8_t* feedback);
    void (*decryptCTS)(const uint8_t* schedule, int32_t rounds, const uint8_t* src, uint8_t* dst,
                       size_t blocks, uint8_t* feedback);
    // Standard CBC with F as the chaining value; F ends as the last ciphertext block.
    void (*encryptCBC)(const uint8_t* schedule, int32_t rounds, const uint8_t* src, uint8_t* dst,
                       size_t blocks, uint8_t* feedback);
    void (*decryptCBC)(const uint8_t* schedule, int32_t rounds, const uint8_t* src, uint8_t* dst,
                       size_t blocks, uint8_t* feedback);
    void (*encryptECB)(const uint8_t* schedule, int32_t rounds, const uint8_t* src, uint8_t* dst,
                       size_t blocks);
    void (*decryptECB)(const uint8_t* schedule, int32_t rounds, const uint8_t* src, uint8_t* dst,
                       size_t blocks);
};

// The table engine; always available and tested on every run.
const TRijndaelEngine& RijndaelPortableEngine() noexcept;
// The AES-NI engine, or nullptr when the processor lacks the instructions.
const TRijndaelEngine* RijndaelHardwareEngine() noexcept;
// The engine in use: the hardware one when the processor has it, chosen at start-up.
const TRijndaelEngine& RijndaelEngine() noexcept;
// For tests and benchmarks: selects the hardware engine (when present) or the portable
// one for the whole process; returns the engine now in use. Not for use while ciphers run.
const TRijndaelEngine& RijndaelSelectEngine(bool hardware) noexcept;

}  // namespace mox::detail

#endif  // MOX_TOOLKIT_RIJNDAEL_CORE_H
