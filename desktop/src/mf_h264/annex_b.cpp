#include "desktop/src/mf_h264/annex_b.hpp"

namespace zarvel::mf_h264 {

namespace {

bool starts_with_long_start_code(std::span<const std::uint8_t> b) {
    return b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1;
}

}  // namespace

std::vector<std::uint8_t> to_annex_b(std::span<const std::uint8_t> sample) {
    std::vector<std::uint8_t> unchanged(sample.begin(), sample.end());
    // A four-byte start code in front marks Annex B. Three bytes 00 00 01 do not: they are also the
    // length prefix of a unit of 256 to 511 bytes (00 00 01 2C is 300), so such a sample is Annex B
    // only when it does not read exactly as length-prefixed units.
    if (starts_with_long_start_code(sample)) return unchanged;
    std::vector<std::uint8_t> out;
    out.reserve(sample.size() + 16);
    std::size_t pos = 0;
    while (sample.size() - pos >= 4) {
        const std::uint32_t len = (std::uint32_t{sample[pos]} << 24) | (std::uint32_t{sample[pos + 1]} << 16) |
                                  (std::uint32_t{sample[pos + 2]} << 8) | std::uint32_t{sample[pos + 3]};
        if (len == 0 || len > sample.size() - pos - 4) break;
        pos += 4;
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), sample.begin() + static_cast<std::ptrdiff_t>(pos),
                   sample.begin() + static_cast<std::ptrdiff_t>(pos + len));
        pos += len;
    }
    if (pos == sample.size() && !out.empty()) return out;
    return unchanged;
}

std::vector<std::span<const std::uint8_t>> annex_b_nal_units(std::span<const std::uint8_t> stream) {
    std::vector<std::size_t> starts;  // first byte after each start code
    std::vector<std::size_t> codes;   // position of each start code
    for (std::size_t i = 0; i + 2 < stream.size();) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            codes.push_back(i);
            starts.push_back(i + 3);
            i += 3;
        } else {
            ++i;
        }
    }
    std::vector<std::span<const std::uint8_t>> units;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        std::size_t end = k + 1 < starts.size() ? codes[k + 1] : stream.size();
        const std::size_t begin = starts[k];
        while (end > begin && stream[end - 1] == 0) --end;
        if (end > begin) units.push_back(stream.subspan(begin, end - begin));
    }
    return units;
}

bool access_unit_is_key_frame(std::span<const std::uint8_t> access_unit) {
    for (const auto nal : annex_b_nal_units(access_unit))
        if (nal_type(nal) == 5) return true;
    return false;
}

}  // namespace zarvel::mf_h264
