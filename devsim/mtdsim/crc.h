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
} // namespace detail

// Continues a zlib-style CRC-32: start with crc 0.
inline uint32_t Crc32(uint32_t crc, const void *data, size_t len)
{
    const auto *p = static_cast<const uint8_t *>(data);
    crc = ~crc;
    for (size_t i = 0; i < len; i++)
        crc = detail::kReflected[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// POSIX cksum: feed the data with Update, then Final with the total length.
struct PosixCksum {
    uint32_t crc = 0;
    void Update(const void *data, size_t len)
    {
        const auto *p = static_cast<const uint8_t *>(data);
        for (size_t i = 0; i < len; i++)
            crc = (crc << 8) ^ detail::kMsb[((crc >> 24) ^ p[i]) & 0xFF];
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
