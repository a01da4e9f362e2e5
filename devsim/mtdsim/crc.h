#pragma once

// The two CRCs the appliance's tools and boot loader use, computed here so
// that nothing needs zlib:
//  - Crc32: the Ethernet CRC-32 as zlib's crc32() computes it (reflected,
//    polynomial 0xEDB88320, pre- and post-inverted). RedBoot's file_cksum and
//    "cksum -o 3" use it.
//  - the POSIX cksum CRC (polynomial 0x04C11DB7, MSB first, length appended,
//    inverted), the default algorithm of GNU cksum.

#include <array>
#include <cstddef>
#include <cstdint>

namespace mtdsim {

namespace detail {
constexpr std::array<uint32_t, 256> MakeReflectedTable()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<uint32_t, 256> MakeMsbTable()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; k++)
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t[i] = c;
    }
    return t;
}
inline constexpr std::array<uint32_t, 256> kReflected = MakeReflectedTable();
inline constexpr std::array<uint32_t, 256> kMsb = MakeMsbTable();

// Tables k = 1..7: the CRC of a byte followed by k zero bytes, so that eight
// bytes fold in one step (the device tools sum whole images per run; byte by
// byte, cksum was a tenth of a run's CPU).
using Slices = std::array<std::array<uint32_t, 256>, 8>;
constexpr Slices MakeSlices(const std::array<uint32_t, 256> &t, bool msbFirst)
{
    Slices s{};
    s[0] = t;
    for (int k = 1; k < 8; k++) {
        for (uint32_t i = 0; i < 256; i++) {
            const uint32_t c = s[k - 1][i];
            s[k][i] = msbFirst ? (c << 8) ^ t[c >> 24] : (c >> 8) ^ t[c & 0xFF];
        }
    }
    return s;
}
inline constexpr Slices kReflectedSlices = MakeSlices(kReflected, false);
inline constexpr Slices kMsbSlices = MakeSlices(kMsb, true);

inline uint32_t Le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t Be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
} // namespace detail

// Continues a zlib-style CRC-32: start with crc 0.
inline uint32_t Crc32(uint32_t crc, const void *data, size_t len)
{
    const auto &t = detail::kReflectedSlices;
    const auto *p = static_cast<const uint8_t *>(data);
    crc = ~crc;
    for (; len >= 8; len -= 8, p += 8) {
        const uint32_t a = crc ^ detail::Le32(p), b = detail::Le32(p + 4);
        crc = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^ t[3][b & 0xFF] ^
              t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
    }
    for (; len; len--, p++)
        crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// POSIX cksum: feed the data with Update, then Final with the total length.
struct PosixCksum {
    uint32_t crc = 0;
    void Update(const void *data, size_t len)
    {
        const auto &t = detail::kMsbSlices;
        const auto *p = static_cast<const uint8_t *>(data);
        for (; len >= 8; len -= 8, p += 8) {
            const uint32_t a = crc ^ detail::Be32(p), b = detail::Be32(p + 4);
            crc = t[7][a >> 24] ^ t[6][(a >> 16) & 0xFF] ^ t[5][(a >> 8) & 0xFF] ^ t[4][a & 0xFF] ^ t[3][b >> 24] ^
                  t[2][(b >> 16) & 0xFF] ^ t[1][(b >> 8) & 0xFF] ^ t[0][b & 0xFF];
        }
        for (; len; len--, p++)
            crc = (crc << 8) ^ t[0][((crc >> 24) ^ *p) & 0xFF];
    }
    uint32_t Final(uint64_t total)
    {
        uint32_t c = crc;
        for (; total; total >>= 8)
            c = (c << 8) ^ detail::kMsb[((c >> 24) ^ static_cast<uint8_t>(total)) & 0xFF];
        return ~c;
    }
};

} // namespace mtdsim
