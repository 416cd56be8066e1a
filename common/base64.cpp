/*
 * Base64 in four variants and lowercase hex, with libsodium doing the base64 work; decoding
 * refuses any input it cannot consume to its end.
 */
#include "common/base64.hpp"

#include <sodium.h>

namespace zarvel {

namespace {

int sodium_variant(Base64 v) {
    switch (v) {
        case Base64::standard: return sodium_base64_VARIANT_ORIGINAL;
        case Base64::standard_unpadded: return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
        case Base64::url: return sodium_base64_VARIANT_URLSAFE;
        case Base64::url_unpadded: return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    }
    // Reached only for a value outside the four enumerators; falls back to padded standard base64.
    return sodium_base64_VARIANT_ORIGINAL;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 variant) {
    const int v = sodium_variant(variant);
    // The length libsodium reports includes a terminating NUL: 3 bytes give 5, filled with four
    // characters and the NUL, then trimmed to 4.
    std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), v);
    out.resize(out.size() - 1);  // the encoder's terminating NUL
    return out;
}

std::string base64_encode(std::string_view bytes, Base64 variant) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), variant);
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64 variant) {
    // An upper bound on the decoded size: 8 characters allow 9 bytes though at most 6 come out;
    // len receives the real count.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // No characters are ignored and end must land on the input's end, so text after valid base64
    // is refused rather than dropped.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_variant(variant)) != 0 ||
        end != text.data() + text.size()) {
        return fail("invalid base64");
    }
    out.resize(len);
    return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xf];
    }
    return out;
}

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    // An odd length cannot pair into bytes; both letter cases are accepted, so "A0" and "a0" both
    // decode to 0xa0.
    if (text.size() % 2) return fail("invalid hex");
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return fail("invalid hex");
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace zarvel
