/*
 * Builds little-endian byte images of PE executables whose resource section holds icon and
 * icon-group resources, plus the icon images (DIBs) they carry, so tests can hand exact bytes to
 * the icon reader. put16 and put32 grow the buffer as needed, so a caller can write at any offset
 * without sizing the buffer first. make_dib produces the blobs that make_pe stores as type 3
 * resources next to one type 14 group that lists them by id. make_pe fixes every directory offset
 * from the icon count before appending the blobs, then writes the headers that point at the
 * section. gradient is a ready-made colour callback for make_dib.
 */
#pragma once
// Builds small Windows executables with icon resources, and icon images (DIBs), byte by byte.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zarvel::activity_detect::testing {

using Bytes = std::vector<std::uint8_t>;

// Writes the low byte first and zero-fills any gap, so put16(b, 0, 0x1234) on an empty buffer
// gives 34 12; bits above 16 are dropped.
inline void put16(Bytes& b, std::size_t at, std::uint32_t v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = v & 0xff;
    b[at + 1] = (v >> 8) & 0xff;
}
// Two put16 calls, low half first, so 0x8000'0020 lands as 20 00 00 80.
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v & 0xffff);
    put16(b, at + 2, v >> 16);
}

// Field order matches the byte order of a 32-bit DIB pixel, blue first.
struct Bgra {
    std::uint8_t b, g, r, a;
};

// An icon image: header, colour rows bottom-up (1, 24 or 32 bits; 1 bit uses a black/white
// palette), then the mask rows.
inline Bytes make_dib(std::uint32_t w, std::uint32_t h, int bits,
                      const std::function<Bgra(int x, int y)>& colour,
                      const std::function<bool(int x, int y)>& masked) {
    // A 40-byte header; the fields from offset 16 on, including the colour count at 32, stay zero.
    Bytes b(40, 0);
    put32(b, 0, 40);
    put32(b, 4, w);
    // The height covers the colour rows plus the mask rows, so a 16x16 icon records 32.
    put32(b, 8, h * 2);
    put16(b, 12, 1);
    put16(b, 14, bits);
    if (bits == 1) {
        // Two palette entries in blue, green, red, reserved order: index 0 black, index 1 white.
        for (std::uint8_t v : {0, 0, 0, 0, 255, 255, 255, 0}) b.push_back(v);
    }
    // Rows are padded to whole 4-byte words: w 16 at 24 bits gives (384 + 31) / 32 = 12 words, so
    // 48 bytes; w 16 at 1 bit gives 4 bytes.
    const std::size_t stride = ((w * bits + 31) / 32) * 4;
    // Rows are written from y = h - 1 down to 0, so the bottom row is stored first while the
    // callbacks still see y counted from the top.
    for (int y = static_cast<int>(h) - 1; y >= 0; --y) {
        Bytes row(stride, 0);
        for (std::uint32_t x = 0; x < w; ++x) {
            const Bgra c = colour(static_cast<int>(x), y);
            if (bits == 32) {
                row[x * 4] = c.b, row[x * 4 + 1] = c.g, row[x * 4 + 2] = c.r, row[x * 4 + 3] = c.a;
            } else if (bits == 24) {
                row[x * 3] = c.b, row[x * 3 + 1] = c.g, row[x * 3 + 2] = c.r;
            } else if (c.r > 127) {
                // Red above 127 selects palette index 1 (white); the leftmost pixel is the high
                // bit, so x = 9 sets 0x40 in byte 1.
                row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
            }
        }
        b.insert(b.end(), row.begin(), row.end());
    }
    // The mask is always 1 bit per pixel, padded like the colour rows: w 64 gives 8 bytes per row.
    const std::size_t mask_stride = ((w + 31) / 32) * 4;
    for (int y = static_cast<int>(h) - 1; y >= 0; --y) {
        Bytes row(mask_stride, 0);
        for (std::uint32_t x = 0; x < w; ++x)
            if (masked(static_cast<int>(x), y)) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        b.insert(b.end(), row.begin(), row.end());
    }
    return b;
}

struct IconEntry {
    std::uint8_t width;  // 0 for 256
    std::uint8_t height;
    std::uint16_t bits;
    Bytes image;
};

// A PE32 image with one ".rsrc" section: icon group 1 listing the icons (ids 1..n), and the icons.
inline Bytes make_pe(const std::vector<IconEntry>& icons, bool pe32_plus = false) {
    // The resource section.
    Bytes r;
    // Stores the id-entry count at offset 14 of a 16-byte directory header and reserves room for
    // its 8-byte entries, so later writes never leave a gap.
    auto dir = [&](std::size_t at, std::uint16_t ids) {
        put16(r, at + 14, ids);
        r.resize(std::max(r.size(), at + 16 + ids * 8u));
    };
    const std::size_t n = icons.size();
    // For n = 3 the offsets are icon_dir 32, group_dir 72, icon_langs 96, group_lang 168,
    // data_entries 192 and blobs 256.
    const std::size_t root = 0, icon_dir = 32, group_dir = icon_dir + 16 + n * 8;
    const std::size_t icon_langs = group_dir + 24, group_lang = icon_langs + n * 24;
    const std::size_t data_entries = group_lang + 24;
    // n + 1 data entries of 16 bytes: one per icon, then the group's at data_entries + n * 16.
    std::size_t blobs = data_entries + (n + 1) * 16;
    dir(root, 2);
    put32(r, root + 16, 3);
    // The high bit marks the offset as a subdirectory; a leaf offset without it points at a data
    // entry.
    put32(r, root + 20, 0x8000'0000u | icon_dir);
    put32(r, root + 24, 14);
    put32(r, root + 28, 0x8000'0000u | group_dir);
    dir(icon_dir, static_cast<std::uint16_t>(n));
    for (std::size_t k = 0; k < n; ++k) {
        // Icon ids run from 1 and must match the ids the group entries name.
        put32(r, icon_dir + 16 + k * 8, static_cast<std::uint32_t>(k + 1));
        put32(r, icon_dir + 20 + k * 8, 0x8000'0000u | (icon_langs + k * 24));
        dir(icon_langs + k * 24, 1);
        put32(r, icon_langs + k * 24 + 16, 0x409);
        put32(r, icon_langs + k * 24 + 20, data_entries + k * 16);
    }
    dir(group_dir, 1);
    put32(r, group_dir + 16, 1);
    put32(r, group_dir + 20, 0x8000'0000u | group_lang);
    dir(group_lang, 1);
    put32(r, group_lang + 16, 0x409);
    put32(r, group_lang + 20, data_entries + n * 16);
    // Data entries hold the section's virtual address plus the offset inside it; for n = 3 the
    // first blob sits at 0x1100.
    const std::uint32_t va = 0x1000;
    for (std::size_t k = 0; k < n; ++k) {
        put32(r, data_entries + k * 16, va + blobs);
        put32(r, data_entries + k * 16 + 4, icons[k].image.size());
        // On the first pass this pads up to the blob area; after that blobs equals r.size(), so it
        // changes nothing.
        r.resize(blobs);
        r.insert(r.end(), icons[k].image.begin(), icons[k].image.end());
        blobs = r.size();
    }
    // Group layout: a 6-byte header (type 1 at 2, count at 4), then 14-byte entries with width,
    // height, planes at 10, bits at 12, byte size at 14 and icon id at 18.
    Bytes group(6 + n * 14, 0);
    put16(group, 2, 1);
    put16(group, 4, n);
    for (std::size_t k = 0; k < n; ++k) {
        group[6 + k * 14] = icons[k].width;
        group[7 + k * 14] = icons[k].height;
        put16(group, 10 + k * 14, 1);
        put16(group, 12 + k * 14, icons[k].bits);
        put32(group, 14 + k * 14, icons[k].image.size());
        put16(group, 18 + k * 14, static_cast<std::uint32_t>(k + 1));
    }
    put32(r, data_entries + n * 16, va + blobs);
    put32(r, data_entries + n * 16 + 4, group.size());
    r.resize(blobs);
    r.insert(r.end(), group.begin(), group.end());

    // Headers.
    Bytes pe(0x200, 0);
    pe[0] = 'M', pe[1] = 'Z';
    put32(pe, 0x3C, 0x40);
    pe[0x40] = 'P', pe[0x41] = 'E';
    // The file header starts at 0x44, after the 4-byte signature; 0x46 holds the section count and
    // 0x54 the optional header size.
    put16(pe, 0x44, pe32_plus ? 0x8664 : 0x14c);
    put16(pe, 0x46, 1);
    const std::uint32_t opt_size = pe32_plus ? 240 : 224;
    put16(pe, 0x54, opt_size);
    const std::size_t opt = 0x58;
    put16(pe, opt, pe32_plus ? 0x20b : 0x10b);
    // The data directory count sits at 92 (PE32) or 108 (PE32+); the resource directory is entry
    // 2, so its address and size start 16 and 20 bytes past the count's end.
    const std::size_t count_at = opt + (pe32_plus ? 108 : 92);
    put32(pe, count_at, 16);
    put32(pe, count_at + 4 + 16, va);
    put32(pe, count_at + 4 + 20, static_cast<std::uint32_t>(r.size()));
    // The section header follows the optional header (0x138 for PE32): name, then virtual size,
    // address, raw size and raw offset 0x200.
    const std::size_t section = opt + opt_size;
    for (int k = 0; k < 5; ++k) pe[section + k] = ".rsrc"[k];
    put32(pe, section + 8, r.size());
    put32(pe, section + 12, va);
    put32(pe, section + 16, r.size());
    put32(pe, section + 20, 0x200);
    pe.resize(0x200);
    pe.insert(pe.end(), r.begin(), r.end());
    return pe;
}

// A gradient icon: red grows to the right, green downwards.
inline Bgra gradient(int x, int y) {
    // Blue is fixed at 40 and alpha at 255; the casts wrap, so x = 64 gives red 0, and (10, 3)
    // gives red 40, green 12.
    return {40, static_cast<std::uint8_t>(y * 4), static_cast<std::uint8_t>(x * 4), 255};
}

}  // namespace zarvel::activity_detect::testing
