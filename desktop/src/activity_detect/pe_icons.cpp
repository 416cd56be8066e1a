/*
 * Pulls a Windows executable's icon out of its PE resources and turns it into RGBA or PNG. PeFile
 * checks the DOS and PE headers, reads the section table, and finds the resource directory. It
 * then resolves entries through the tree's type, name and language levels to an RVA and size,
 * which it maps to file offsets through the sections. first_icon_image takes the first icon group,
 * picks one entry with choose, and fetches that icon's image by id. decode_icon_image turns a DIB
 * or PNG into top-down RGBA and resize_rgba area-averages it. extract_exe_icon reads the file with
 * pread and chains these steps into a 64×64 PNG.
 */
#include "desktop/src/activity_detect/pe_icons.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "desktop/src/activity_detect/png_image.hpp"

namespace zarvel::activity_detect {

namespace {

// The PE resource type ids of single icon images and icon groups.
constexpr std::uint32_t kRtIcon = 3;
constexpr std::uint32_t kRtGroupIcon = 14;

// Little-endian readers with no bounds checks; every caller has already made sure `at` plus the
// width lies inside `b`.
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Copied from a 40-byte section header: VirtualAddress at 12, VirtualSize at 8, SizeOfRawData at
// 16 and PointerToRawData at 20.
struct Section {
    std::uint32_t va = 0;
    std::uint32_t virtual_size = 0;
    std::uint32_t raw_size = 0;
    std::uint32_t raw_offset = 0;
};

class PeFile {
public:
    // Only a reference to `read` is kept, so the ReadAt must outlive this object.
    PeFile(std::uint64_t size, const ReadAt& read, const PeLimits& limits)
        : size_(size), read_(read), limits_(limits) {}

    bool open() {
        const auto dos = get(0, 64);
        // A DOS header starts with "MZ" and holds the PE header's offset at 0x3C.
        if (!dos || (*dos)[0] != 'M' || (*dos)[1] != 'Z') return false;
        const std::uint64_t pe = u32(*dos, 0x3C);
        // The 24 bytes are the 4-byte signature plus the 20-byte COFF header, whose section count
        // and optional-header size lie at 6 and 20 from the signature.
        const auto head = get(pe, 24);
        if (!head || std::memcmp(head->data(), "PE\0\0", 4) != 0) return false;
        const std::size_t sections = u16(*head, 6);
        const std::size_t optional_size = u16(*head, 20);
        if (sections == 0 || sections > limits_.max_sections || optional_size < 2) return false;
        const auto opt = get(pe + 24, optional_size);
        if (!opt) return false;
        const std::uint16_t magic = u16(*opt, 0);
        std::size_t count_at = 0;
        // PE32 (0x10b) and PE32+ (0x20b) keep NumberOfRvaAndSizes at different offsets. The 8-byte
        // data directories follow it, and the resource directory is the third, at dirs_at + 16.
        if (magic == 0x10b)
            count_at = 92;
        else if (magic == 0x20b)
            count_at = 108;
        else
            return false;
        const std::size_t dirs_at = count_at + 4;
        // The optional header must hold at least three directories. For PE32, dirs_at is 96, so
        // optional_size must be at least 120.
        if (optional_size < dirs_at + 3 * 8 || u32(*opt, count_at) < 3) return false;
        rsrc_rva_ = u32(*opt, dirs_at + 16);
        rsrc_size_ = u32(*opt, dirs_at + 20);
        if (rsrc_rva_ == 0 || rsrc_size_ < 16) return false;
        // The section table follows the optional header directly, at 40 bytes per section.
        const auto table = get(pe + 24 + optional_size, sections * 40);
        if (!table) return false;
        for (std::size_t k = 0; k < sections; ++k) {
            const std::size_t at = k * 40;
            sections_.push_back(
                {u32(*table, at + 12), u32(*table, at + 8), u32(*table, at + 16), u32(*table, at + 20)});
        }
        // The resource directory must lie wholly inside the raw data of one section.
        rsrc_offset_ = file_offset(rsrc_rva_, rsrc_size_);
        return rsrc_offset_.has_value();
    }

    // The data (RVA, size) of the first language of the entry chosen at the second level.
    struct Data {
        std::uint32_t rva = 0;
        std::uint32_t size = 0;
    };
    // type: the resource type; id: the wanted name id, or none for the first entry.
    std::optional<Data> find(std::uint32_t type, std::optional<std::uint32_t> id) {
        // Level one must match the type id. Level two must match `id`, or takes the first entry
        // when there is none. Level three takes the first language. The first two must lead to
        // subdirectories and the third to a data entry.
        auto level1 = entry_of(
            0, [&](std::uint32_t name) { return name == type; }, true);
        if (!level1) return std::nullopt;
        auto level2 = entry_of(
            *level1, [&](std::uint32_t name) { return !id || name == *id; }, true);
        if (!level2) return std::nullopt;
        auto level3 = entry_of(
            *level2, [](std::uint32_t) { return true; }, false);
        if (!level3) return std::nullopt;
        // A data entry is 16 bytes; only its RVA and size are used.
        const auto data = dir_bytes(*level3, 16);
        if (!data) return std::nullopt;
        return Data{u32(*data, 0), u32(*data, 4)};
    }

    std::optional<std::vector<std::uint8_t>> data(const Data& d, std::size_t max) {
        // An empty or oversized resource is refused before any read.
        if (d.size == 0 || d.size > max) return std::nullopt;
        const auto offset = file_offset(d.rva, d.size);
        if (!offset) return std::nullopt;
        return get(*offset, d.size);
    }

private:
    std::optional<std::vector<std::uint8_t>> get(std::uint64_t offset, std::size_t n) {
        // Comparing n with size_ - offset, rather than offset + n with size_, cannot wrap.
        if (offset > size_ || n > size_ - offset) return std::nullopt;
        auto bytes = read_(offset, n);
        // A short read counts as failure, so callers may index the full n bytes.
        if (!bytes || bytes->size() != n) return std::nullopt;
        return bytes;
    }

    // The first section whose raw data covers [rva, rva + n) wins. For a section at va 0x3000 with
    // raw_offset 0x1800 and raw_size 0x400, rva 0x3100 with n 0x40 maps to offset 0x1900. Only
    // raw_size is used, so bytes beyond it are not found.
    std::optional<std::uint64_t> file_offset(std::uint32_t rva, std::uint32_t n) const {
        for (const Section& s : sections_) {
            if (rva < s.va) continue;
            // `inside` is 64-bit, so inside + n cannot wrap.
            const std::uint64_t inside = rva - s.va;
            if (inside + n > s.raw_size) continue;
            const std::uint64_t offset = std::uint64_t{s.raw_offset} + inside;
            if (offset + n > size_) return std::nullopt;
            return offset;
        }
        return std::nullopt;
    }

    // Bytes at an offset inside the resource directory.
    std::optional<std::vector<std::uint8_t>> dir_bytes(std::uint32_t offset, std::size_t n) {
        // Offsets are relative to the resource directory's start and are bounded by its size.
        if (offset > rsrc_size_ || n > rsrc_size_ - offset) return std::nullopt;
        return get(*rsrc_offset_ + offset, n);
    }

    // In the directory at `dir`, the first entry whose id passes `want` (named entries have no id
    // and pass only when any entry will do); its target must be a subdirectory when `subdir`.
    template <class Want>
    std::optional<std::uint32_t> entry_of(std::uint32_t dir, Want want, bool subdir) {
        const auto head = dir_bytes(dir, 16);
        if (!head) return std::nullopt;
        // Named and id entries are counted together, since both are stored in one array after the
        // 16-byte header.
        const std::size_t count = std::size_t{u16(*head, 12)} + u16(*head, 14);
        if (count == 0 || count > limits_.max_entries_per_directory) return std::nullopt;
        const auto entries = dir_bytes(dir + 16, count * 8);
        if (!entries) return std::nullopt;
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint32_t name = u32(*entries, k * 8);
            const std::uint32_t target = u32(*entries, k * 8 + 4);
            const bool named = (name & 0x8000'0000u) != 0;
            // Named entries are tested with 0xFFFFFFFF, which no 16-bit id or resource type
            // equals. So they pass only for the accept-any predicates.
            if (named ? !want(0xFFFF'FFFFu) : !want(name)) continue;
            // The first matching entry decides: a wrong kind fails the lookup instead of trying
            // later entries.
            if (((target & 0x8000'0000u) != 0) != subdir) return std::nullopt;
            // With the high flag bit cleared, the target is an offset within the resource
            // directory.
            return target & 0x7FFF'FFFFu;
        }
        return std::nullopt;
    }

    std::uint64_t size_;
    const ReadAt& read_;
    PeLimits limits_;
    std::uint32_t rsrc_rva_ = 0;
    std::uint32_t rsrc_size_ = 0;
    // Set only by a successful open(); dir_bytes dereferences it, so find() and data() need open()
    // to have returned true.
    std::optional<std::uint64_t> rsrc_offset_;
    std::vector<Section> sections_;
};

// `side` is the larger of width and height, `bits` the colour depth, and `id` the icon's RT_ICON
// id.
struct GroupEntry {
    std::uint32_t side = 0;
    std::uint16_t bits = 0;
    std::uint16_t id = 0;
};

// Nearest to the wanted size, a larger one before a smaller one, then more colour bits.
std::optional<GroupEntry> choose(const std::vector<std::uint8_t>& group, std::uint32_t wanted) {
    // An icon group has a 6-byte header (reserved, type 1 for icons, count) followed by 14-byte
    // entries.
    if (group.size() < 6 || u16(group, 2) != 1) return std::nullopt;
    const std::size_t count = u16(group, 4);
    if (count == 0 || group.size() < 6 + count * 14) return std::nullopt;
    std::optional<GroupEntry> best;
    auto rank = [wanted](const GroupEntry& e) {
        const bool larger = e.side >= wanted;
        const std::uint32_t distance = larger ? e.side - wanted : wanted - e.side;
        // Tuples compare in order. With wanted 64 and sides 48, 256 and 128, the 128 wins (larger,
        // distance 64) over 256 (distance 192), and 48 wins only when nothing is 64 or larger.
        // Among equal sides, more bits wins.
        return std::make_tuple(!larger, distance, -static_cast<int>(e.bits));
    };
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t at = 6 + k * 14;
        // A width or height byte of 0 stands for 256.
        const std::uint32_t w = group[at] == 0 ? 256 : group[at];
        const std::uint32_t h = group[at + 1] == 0 ? 256 : group[at + 1];
        // Within an entry, the bit count lies at 6 and the icon id at 12.
        const GroupEntry e{std::max(w, h), u16(group, at + 6), u16(group, at + 12)};
        // Strict less-than keeps the earlier entry on ties.
        if (!best || rank(e) < rank(*best)) best = e;
    }
    return best;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> first_icon_image(std::uint64_t file_size, const ReadAt& read,
                                                          std::uint32_t wanted, const PeLimits& limits) {
    PeFile pe(file_size, read, limits);
    if (!pe.open()) return std::nullopt;
    // The first group of any name.
    const auto group_data = pe.find(kRtGroupIcon, std::nullopt);
    if (!group_data) return std::nullopt;
    // The cap admits groups of up to 4096 entries.
    const auto group = pe.data(*group_data, 6 + 14 * 4096);
    if (!group) return std::nullopt;
    const auto entry = choose(*group, wanted);
    if (!entry) return std::nullopt;
    // The single icon image whose id the chosen group entry names.
    const auto icon = pe.find(kRtIcon, entry->id);
    if (!icon) return std::nullopt;
    return pe.data(*icon, limits.max_icon_bytes);
}

std::optional<RgbaImage> decode_icon_image(std::span<const std::uint8_t> b) {
    static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // A PNG-compressed icon goes to libpng with at most 256 pixels per side.
    if (b.size() >= 8 && std::equal(kPng, kPng + 8, b.begin())) return decode_png(b, 256);
    // A DIB needs at least a 40-byte BITMAPINFOHEADER.
    if (b.size() < 40) return std::nullopt;
    const std::uint32_t header = u32(b, 0);
    const auto width = static_cast<std::int32_t>(u32(b, 4));
    // An icon DIB's height counts both colour and mask rows, so it is twice the image height and
    // must be even.
    const auto height2 = static_cast<std::int32_t>(u32(b, 8));
    const std::uint16_t bits = u16(b, 14);
    const std::uint32_t compression = u32(b, 16);
    const std::uint32_t colours_used = u32(b, 32);
    if (header < 40 || header > b.size() || width < 1 || width > 256 || height2 < 2 || height2 > 512 ||
        height2 % 2)
        return std::nullopt;
    // Only uncompressed data, or bitfields with 32-bit colour, is accepted.
    if (compression != 0 && !(compression == 3 && bits == 32)) return std::nullopt;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return std::nullopt;
    const auto w = static_cast<std::uint32_t>(width);
    const auto h = static_cast<std::uint32_t>(height2 / 2);
    std::size_t palette_at = header;
    std::size_t palette_count = 0;
    if (bits <= 8) {
        // A zero colour count means a full palette of 2^bits entries.
        palette_count = colours_used == 0 ? (std::size_t{1} << bits) : colours_used;
        if (palette_count > (std::size_t{1} << bits)) return std::nullopt;
    }
    if (compression == 3) palette_at += 12;  // the three colour masks (BGRA order assumed)
    const std::size_t colour_at = palette_at + palette_count * 4;
    // Rows are padded to 4 bytes. For w=48 at 4 bits, (192+31)/32*4 gives 24 bytes of colour per
    // row and (48+31)/32*4 gives 8 bytes of mask.
    const std::size_t colour_stride = ((std::size_t{w} * bits + 31) / 32) * 4;
    const std::size_t mask_stride = ((std::size_t{w} + 31) / 32) * 4;
    const std::size_t mask_at = colour_at + colour_stride * h;
    // Only 32-bit images may lack a mask; mask_at within the buffer means the colour rows fit.
    const bool has_mask = mask_at + mask_stride * h <= b.size();
    if (mask_at > b.size()) return std::nullopt;
    if (bits != 32 && !has_mask) return std::nullopt;

    RgbaImage out{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    bool any_alpha = false;
    for (std::uint32_t y = 0; y < h; ++y) {
        // Source rows are read last-first so the output is top-down.
        const std::size_t row = colour_at + (h - 1 - y) * colour_stride;  // rows stored bottom-up
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t bgra[4] = {0, 0, 0, 0};
            if (bits == 32 || bits == 24) {
                const std::size_t at = row + x * (bits / 8);
                bgra[0] = b[at];
                bgra[1] = b[at + 1];
                bgra[2] = b[at + 2];
                // 24-bit and palette colour leave alpha 0, so the mask decides below.
                bgra[3] = bits == 32 ? b[at + 3] : 0;
            } else {
                const std::size_t bit = std::size_t{x} * bits;
                const std::uint8_t byte = b[row + bit / 8];
                // Pixels are packed from the most significant bit. At 4 bits, x=1 gives bit 4 and
                // a shift of 0, the byte's low nibble.
                const unsigned index = (byte >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                // An index past the palette refuses the whole image.
                if (index >= palette_count) return std::nullopt;
                const std::size_t p = palette_at + index * 4;
                bgra[0] = b[p];
                bgra[1] = b[p + 1];
                bgra[2] = b[p + 2];
            }
            any_alpha = any_alpha || bgra[3] != 0;
            std::uint8_t* px = &out.rgba[(std::size_t{y} * w + x) * 4];
            // BGRA is stored as RGBA.
            px[0] = bgra[2];
            px[1] = bgra[1];
            px[2] = bgra[0];
            px[3] = bgra[3];
        }
    }
    if (!any_alpha) {
        for (std::uint32_t y = 0; y < h; ++y) {
            const std::size_t row = mask_at + (h - 1 - y) * mask_stride;
            for (std::uint32_t x = 0; x < w; ++x) {
                // Without a mask (a 32-bit image whose alpha is all 0), every pixel becomes
                // opaque.
                const bool masked = has_mask && ((b[row + x / 8] >> (7 - x % 8)) & 1);
                out.rgba[(std::size_t{y} * w + x) * 4 + 3] = masked ? 0 : 255;
            }
        }
    }
    return out;
}

RgbaImage resize_rgba(const RgbaImage& src, std::uint32_t width, std::uint32_t height) {
    // An unchanged size returns a copy.
    if (src.width == width && src.height == height) return src;
    RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    // Each output pixel covers [x*sx, (x+1)*sx) of the source and averages by overlap area. From
    // 256 to 64, sx is 4, so each pixel is a 4×4 block mean. From 32 to 64, sx is 0.5, so each
    // pixel copies one source pixel.
    const double sx = static_cast<double>(src.width) / width;
    const double sy = static_cast<double>(src.height) / height;
    for (std::uint32_t y = 0; y < height; ++y) {
        const double y0 = y * sy, y1 = (y + 1) * sy;
        for (std::uint32_t x = 0; x < width; ++x) {
            const double x0 = x * sx, x1 = (x + 1) * sx;
            double acc[4] = {0, 0, 0, 0};
            double total = 0;
            for (auto yy = static_cast<std::uint32_t>(y0); yy < src.height && yy < y1; ++yy) {
                const double wy = std::min<double>(y1, yy + 1) - std::max<double>(y0, yy);
                for (auto xx = static_cast<std::uint32_t>(x0); xx < src.width && xx < x1; ++xx) {
                    const double wgt = wy * (std::min<double>(x1, xx + 1) - std::max<double>(x0, xx));
                    if (wgt <= 0) continue;
                    const std::uint8_t* px = &src.rgba[(std::size_t{yy} * src.width + xx) * 4];
                    for (int c = 0; c < 4; ++c) acc[c] += wgt * px[c];
                    total += wgt;
                }
            }
            for (int c = 0; c < 4; ++c)
                out.rgba[(std::size_t{y} * width + x) * 4 + c] = static_cast<std::uint8_t>(
                    std::clamp(std::lround(total > 0 ? acc[c] / total : 0), 0L, 255L));
        }
    }
    return out;
}

std::optional<RgbaImage> first_icon_of(std::span<const std::uint8_t> file) {
    // Serves reads from the span with the same bounds rule as a file.
    const ReadAt read = [file](std::uint64_t offset,
                               std::size_t n) -> std::optional<std::vector<std::uint8_t>> {
        if (offset > file.size() || n > file.size() - offset) return std::nullopt;
        return std::vector<std::uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(offset),
                                         file.begin() + static_cast<std::ptrdiff_t>(offset + n));
    };
    // Asks for the entry nearest 64 pixels but returns it unscaled.
    const auto bytes = first_icon_image(file.size(), read, 64);
    if (!bytes) return std::nullopt;
    return decode_icon_image(*bytes);
}

std::optional<std::string> extract_exe_icon(const std::filesystem::path& file, std::string_view image_path) {
    // Paths of 1025 bytes or more are refused before opening.
    if (image_path.size() >= 1025) return std::nullopt;
    // O_NONBLOCK keeps the open of a FIFO or device from blocking; fstat then refuses anything
    // that is not a regular file.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    // Closes the descriptor on every return path.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
    const ReadAt read = [fd](std::uint64_t offset,
                             std::size_t n) -> std::optional<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> out(n);
        std::size_t used = 0;
        while (used < n) {
            // pread leaves the file position alone. Partial reads are continued and EINTR retried,
            // while an error or end of file gives none.
            const ssize_t got = ::pread(fd, out.data() + used, n - used, static_cast<off_t>(offset + used));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return std::nullopt;
            used += static_cast<std::size_t>(got);
        }
        return out;
    };
    const auto bytes = first_icon_image(static_cast<std::uint64_t>(st.st_size), read, 64);
    if (!bytes) return std::nullopt;
    const auto image = decode_icon_image(*bytes);
    if (!image) return std::nullopt;
    // Always scaled to 64×64 before PNG encoding.
    return encode_png(resize_rgba(*image, 64, 64));
}

}  // namespace zarvel::activity_detect
