/*
 * Creates and maps a per-user POSIX shared-memory section and writes into it the voice state and
 * HUD frames, plus a heartbeat advanced every 500 ms. Every writer goes through
 * ensure_overlay_shared_state, which maps the section once per process, so the first push also
 * starts the heartbeat. Header words are reached through atomic_ref; each update ends with a
 * release store of the magic, and HUD pixel copies are bracketed by an odd write_counter so a
 * reader can tell a frame in progress.
 */
#include "desktop/src/overlay/overlay_shared_state.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/thread.hpp"

namespace zarvel::overlay {

namespace {

std::atomic<std::uint8_t*> g_base{nullptr};
std::atomic<bool> g_heartbeat_started{false};
// Serialises HUD writers, since the dirty-rectangle diff reads the previous frame back from the
// section.
std::mutex g_hud_lock;
std::mutex g_name_lock;
std::string g_name;

// Word index i lives at byte i*4 of the header, e.g. heartbeat (index 17) at bytes 68..71, the
// last of the 72 header bytes.
std::atomic_ref<std::uint32_t> word(std::uint8_t* base, std::size_t index) {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base + index * 4));
}
std::uint32_t load(std::uint8_t* base, std::size_t index) { return word(base, index).load(std::memory_order_relaxed); }
void store(std::uint8_t* base, std::size_t index, std::uint32_t v) { word(base, index).store(v, std::memory_order_relaxed); }

void diag_line(const std::string& text) { std::fprintf(stderr, "overlay: %s\n", text.c_str()); }

// Opens the section: created exclusively (0600); an existing one is used only when it is this user's,
// 0600 and of full size (a short object could not be mapped whole, and anyone else's could be read or
// written by them).
int open_section(const std::string& name) {
    // O_EXCL makes an existing object fail with EEXIST, so it goes through the ownership checks
    // below instead of being reused unchecked.
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        if (::fchmod(fd, 0600) != 0)
            std::fprintf(stderr, "overlay: owner-only DACL unavailable — section created with the default DACL\n");
        // A newly created object has size zero; if it cannot be grown to kSectionBytes it is
        // unlinked, so the next attempt creates it afresh instead of finding a short one.
        if (::ftruncate(fd, static_cast<off_t>(kSectionBytes)) != 0) {
            ::close(fd);
            ::shm_unlink(name.c_str());
            return -1;
        }
        return fd;
    }
    if (errno != EEXIST) return -1;
    std::fprintf(stderr, "overlay: shared section '%s' already existed — possible stale handle or squatter\n",
                 name.c_str());
    fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    // Only the permission bits are compared, and they must be exactly 0600; any size other than
    // kSectionBytes, larger or smaller, is refused.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0600 ||
        static_cast<std::uint64_t>(st.st_size) != kSectionBytes) {
        diag_line("the existing shared section is not this user's own section of full size; it is not used");
        ::close(fd);
        return -1;
    }
    return fd;
}

void heartbeat_thread(std::uint8_t* base) {
    for (;;) {
        store(base, Word::heartbeat, load(base, Word::heartbeat) + 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

}  // namespace

std::string overlay_section_name() {
    std::lock_guard lock(g_name_lock);
    if (g_name.empty()) g_name = "/zarvel_overlay_state_v4-" + std::to_string(::geteuid());
    return g_name;
}

void use_overlay_section_name(std::string name) {
    std::lock_guard lock(g_name_lock);
    g_name = std::move(name);
}

std::optional<std::uint8_t*> map_overlay_section(const std::string& name) {
    const int fd = open_section(name);
    if (fd < 0) return std::nullopt;
    void* view = ::mmap(nullptr, kSectionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);  // the mapping keeps the section
    if (view == MAP_FAILED) return std::nullopt;
    return static_cast<std::uint8_t*>(view);
}

std::optional<std::uint8_t*> ensure_overlay_shared_state() {
    if (auto* base = g_base.load(std::memory_order_acquire)) return base;
    auto view = map_overlay_section(overlay_section_name());
    if (!view) return std::nullopt;
    std::uint8_t* expected = nullptr;
    auto* mine = *view;
    // Two first callers may both map; the loser of the exchange unmaps its own view and both go on
    // with the winner's base.
    if (!g_base.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) ::munmap(mine, kSectionBytes);
    std::uint8_t* base = g_base.load(std::memory_order_acquire);
    // exchange lets only one caller start the heartbeat; if the thread cannot be created the flag
    // stays set, so no later call starts one.
    if (base && !g_heartbeat_started.exchange(true)) {
        try {
            std::thread([base] {
                set_current_thread_name("zarvel-overlay-heartbeat");
                heartbeat_thread(base);
            }).detach();
        } catch (...) {
            // The section works without a heartbeat.
        }
    }
    return base;
}

void push_overlay_state(const VoiceState& s) {
    auto base = ensure_overlay_shared_state();
    if (!base) return;
    store(*base, Word::in_voice, s.in_voice ? 1 : 0);
    store(*base, Word::voice_count, s.voice_count);
    store(*base, Word::speaking, s.speaking);
    store(*base, Word::in_call, s.in_call ? 1 : 0);
    store(*base, Word::ping_ms, s.ping_ms);
    store(*base, Word::team_unread, s.team_unread);
    // The fields go in with relaxed stores; the release store of the magic orders them before it
    // for a reader that loads the magic with acquire.
    word(*base, Word::magic).store(kMagic, std::memory_order_release);
}

Status write_overlay_hud(std::uint32_t width, std::uint32_t height, bool visible, bool flag,
                         std::span<const std::uint8_t> pixels) {
    auto section = ensure_overlay_shared_state();
    if (!section) return fail("Shared overlay memory unavailable");
    std::uint8_t* base = *section;
    std::lock_guard lock(g_hud_lock);
    if (height == 0 || width == 0 || !visible) {
        store(base, Word::hud_visible, 0);
        word(base, Word::magic).store(kMagic, std::memory_order_release);
        return {};
    }
    if (width > kMaxHudSide || height > kMaxHudSide)
        return fail("HUD bitmap too large: " + std::to_string(width) + "x" + std::to_string(height) + " (max " +
                    std::to_string(kMaxHudSide) + "x" + std::to_string(kMaxHudSide) + ")");
    const std::size_t row_bytes = std::size_t{width} * 4;
    // Input rows are packed at width*4 bytes while section rows sit kRowStride apart; width 300
    // and height 200 need exactly 240000 bytes.
    if (pixels.size() != row_bytes * height)
        return fail("HUD pixel buffer is " + std::to_string(pixels.size()) + " bytes, expected " +
                    std::to_string(row_bytes * height));

    std::uint8_t* area = base + kHeaderBytes;
    std::uint32_t dx = 0, dy = 0, dw = width, dh = height;
    // The diff runs only when a frame has been written (sequence nonzero) at the same size;
    // otherwise the whole frame is copied.
    if (load(base, Word::hud_sequence) != 0 && load(base, Word::hud_width) == width &&
        load(base, Word::hud_height) == height) {
        std::optional<std::uint32_t> first_row, last_row;
        std::uint32_t min_x = width, max_x = 0;
        for (std::uint32_t y = 0; y < height; ++y) {
            const std::uint8_t* old_row = area + std::size_t{y} * kRowStride;
            const std::uint8_t* new_row = pixels.data() + std::size_t{y} * row_bytes;
            if (std::memcmp(old_row, new_row, row_bytes) == 0) continue;
            // The memcmp above proved the rows differ, so both scans stop inside the row. For
            // width 10 (40 bytes), first and last differing bytes 13 and 27 give columns 3 and 6.
            std::size_t f = 0;
            while (old_row[f] == new_row[f]) ++f;
            std::size_t l = row_bytes - 1;
            while (old_row[l] == new_row[l]) --l;
            min_x = std::min<std::uint32_t>(min_x, static_cast<std::uint32_t>(f / 4));
            max_x = std::max<std::uint32_t>(max_x, static_cast<std::uint32_t>(l / 4));
            if (!first_row) first_row = y;
            last_row = y;
        }
        // An identical frame copies no pixels and leaves the sequence and write_counter untouched;
        // only the flag and visibility are refreshed.
        if (!first_row) {
            store(base, Word::hud_flag, flag ? 1 : 0);
            store(base, Word::hud_visible, 1);
            word(base, Word::magic).store(kMagic, std::memory_order_release);
            return {};
        }
        dx = min_x;
        dy = *first_row;
        // With columns 3..6 changed on rows 2..5, the rectangle is x 3, y 2, width 4, height 4.
        dw = max_x - min_x + 1;
        dh = *last_row - *first_row + 1;
    }
    // OR-ing in 1 makes the counter odd for the copy: 4 becomes 5 and ends at 6, and a leftover
    // odd 5 stays 5 and also ends at 6.
    const std::uint32_t odd = load(base, Word::write_counter) | 1u;
    store(base, Word::write_counter, odd);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (std::uint32_t y = dy; y < dy + dh; ++y)
        std::memcpy(area + std::size_t{y} * kRowStride + std::size_t{dx} * 4,
                    pixels.data() + std::size_t{y} * row_bytes + std::size_t{dx} * 4, std::size_t{dw} * 4);
    store(base, Word::hud_width, width);
    store(base, Word::hud_height, height);
    store(base, Word::hud_flag, flag ? 1 : 0);
    store(base, Word::hud_visible, 1);
    store(base, Word::dirty_x, dx);
    store(base, Word::dirty_y, dy);
    store(base, Word::dirty_width, dw);
    store(base, Word::dirty_height, dh);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const std::uint32_t seq = load(base, Word::hud_sequence);
    // The sequence skips 0 on wraparound, since 0 is what tells the diff above that no frame has
    // been written yet.
    store(base, Word::hud_sequence, seq == 0xFFFFFFFFu ? 1u : seq + 1);
    word(base, Word::write_counter).store(odd + 1, std::memory_order_release);
    word(base, Word::magic).store(kMagic, std::memory_order_release);
    return {};
}

Status push_overlay_hud(std::span<const std::uint8_t> body) {
    // The head is four little-endian u32 words: bytes 00 04 00 00 read as 1024, and visible and
    // flag count as true for any nonzero word.
    if (body.size() < 16) return fail("HUD payload too short");
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(body[at]) | (static_cast<std::uint32_t>(body[at + 1]) << 8) |
               (static_cast<std::uint32_t>(body[at + 2]) << 16) | (static_cast<std::uint32_t>(body[at + 3]) << 24);
    };
    return write_overlay_hud(u32(0), u32(4), u32(8) != 0, u32(12) != 0, body.subspan(16));
}

}  // namespace zarvel::overlay
