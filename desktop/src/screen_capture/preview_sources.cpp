/*
 * Lists the top-level windows of other programs that can be previewed, hands each one out as a
 * grant, and later turns a grant back into its window. The X11 adapter answers the window queries.
 * enum_preview_window filters one window at a time into a candidate list. list_preview_sources
 * then replaces the whole grant table with fresh random ids, holding the table's lock.
 * resolve_preview_source removes a grant before it checks the expiry and the owner, so each grant
 * id resolves at most once.
 */
#include "desktop/src/screen_capture/preview_sources.hpp"

#include <algorithm>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "platform/windows.hpp"

namespace zarvel::media_preview {

namespace {

namespace win = platform::windows;

class X11PreviewWindows final : public PreviewWindows {
public:
    std::vector<std::uint64_t> top_level_windows() override {
        auto list = win::list_windows();
        // A failed listing counts as an empty desktop, so the source list then holds only the test
        // pattern.
        if (!list) return {};
        // The facility lists bottom-most first.
        return {list->rbegin(), list->rend()};
    }
    bool visible(std::uint64_t w) override {
        auto v = win::is_viewable(id(w));
        // A failed query counts as not viewable, so the filter skips the window.
        return v && *v;
    }
    bool iconic(std::uint64_t w) override {
        auto m = win::is_minimised(id(w));
        // A failed query counts as minimised, which also makes the filter skip the window.
        return !m || *m;
    }
    std::uint32_t process_id(std::uint64_t w) override {
        // An id wider than 32 bits gets pid 0, which both the filter and the resolution treat as
        // unusable.
        if (w > 0xFFFFFFFFu) return 0;
        auto pid = win::owner_pid(id(w));
        return pid ? *pid : 0;
    }
    std::optional<std::string> title(std::uint64_t w) override {
        auto t = win::title(id(w));
        if (!t) return std::nullopt;
        return std::move(*t);
    }
    std::optional<WindowRect> rect(std::uint64_t w) override {
        auto r = win::frame_bounds(id(w));
        if (!r) return std::nullopt;
        // The edges are summed in 64 bits. For example, x 2147483000 plus width 1000 gives
        // 2147484000, which is above INT32_MAX, so the window has no rectangle and is skipped.
        const auto right = static_cast<std::int64_t>(r->x) + r->width;
        const auto bottom = static_cast<std::int64_t>(r->y) + r->height;
        if (right > INT32_MAX || bottom > INT32_MAX) return std::nullopt;
        return WindowRect{r->x, r->y, static_cast<std::int32_t>(right), static_cast<std::int32_t>(bottom)};
    }

private:
    static win::WindowId id(std::uint64_t w) { return static_cast<win::WindowId>(w); }
};

// Text that is valid UTF-8 (malformed sequences become U+FFFD).
std::string well_formed(std::string_view text) {
    // Valid text is copied unchanged. Otherwise each decode_utf8 call moves i past one sequence,
    // which is how the loop advances.
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    for (std::size_t i = 0; i < text.size();) append_utf8(out, decode_utf8(text, i));
    return out;
}

}  // namespace

std::shared_ptr<PreviewWindows> system_preview_windows() {
    static const auto windows = std::make_shared<X11PreviewWindows>();
    return windows;
}

std::size_t utf16_length(std::string_view utf8) {
    std::size_t n = 0;
    // A code point at 0x10000 or above counts as two units (a surrogate pair), and any other as
    // one; "a" followed by an emoji gives 3.
    for (std::size_t i = 0; i < utf8.size();) n += decode_utf8(utf8, i) >= 0x10000 ? 2 : 1;
    return n;
}

bool enum_preview_window(PreviewWindows& windows, std::uint64_t window, std::vector<PreviewSourceGrant>& out,
                         std::uint32_t own_pid, Clock::time_point now) {
    // The cap is checked before any query, so after 64 candidates the caller's loop stops without
    // touching more windows.
    if (out.size() >= kMaxPreviewSources) return false;
    // Every rejection below returns true: the window is skipped and the enumeration goes on.
    if (!windows.visible(window) || windows.iconic(window)) return true;
    const std::uint32_t pid = windows.process_id(window);
    // Windows with an unknown owner, or owned by the desktop program itself, are never offered.
    if (pid == 0 || pid == own_pid) return true;
    auto title = windows.title(window);
    if (!title) return true;
    std::string text = well_formed(*title);
    const std::size_t n = utf16_length(text);
    // The length is judged after malformed bytes become U+FFFD, so each replacement counts as one
    // unit.
    if (n < 1 || n > 256) return true;
    auto rect = windows.rect(window);
    if (!rect) return true;
    // 32-bit signed arithmetic as the window system reports the edges; a difference that does not fit
    // is no size in the accepted range.
    const std::int64_t width = static_cast<std::int64_t>(rect->right) - rect->left;
    const std::int64_t height = static_cast<std::int64_t>(rect->bottom) - rect->top;
    // Only windows from 160x100 to 1920x1080 pass; for example, 1920x1080 is kept and 1921x1080 is
    // skipped.
    if (width < 160 || width > 1920 || height < 100 || height > 1080) return true;
    // The grant expires 60 seconds after this listing's clock reading.
    out.push_back({std::move(text), window, pid, now + kGrantLifetime});
    return true;
}

Result<json::Json> list_preview_sources(const GrantContext& context) {
    std::vector<PreviewSourceGrant> candidates;
    // All window queries run before the grant lock is taken, so the lock covers only the table
    // rewrite.
    for (std::uint64_t w : context.windows->top_level_windows())
        if (!enum_preview_window(*context.windows, w, candidates, context.own_pid, context.now())) break;

    auto table = context.grants->lock();
    // When the lock is poisoned, the listing fails and the table is left untouched.
    if (!table) return fail("Preview sources");
    (*table)->clear();
    json::Json sources = json::Json::array();
    // The test pattern is always listed first and needs no grant.
    sources.push_back({{"id", "fixture"}, {"title", "Zarvel test pattern"}});
    for (auto& candidate : candidates) {
        // Every listing mints new ids after clearing the table, so ids from earlier listings no
        // longer resolve.
        std::string id = new_uuid_v4().to_string();
        sources.push_back({{"id", id}, {"title", candidate.title}});
        (*table)->insert_or_assign(std::move(id), std::move(candidate));
    }
    // Checked with the grant lock held: the first check of the process stages the folder.
    const bool available = context.runtime_available && context.runtime_available();
    json::Json reply = json::Json::object();
    reply["available"] = available;
    reply["maxSeconds"] = 10;
    reply["scope"] = "local-preview";
    reply["sources"] = std::move(sources);
    return reply;
}

Result<PreviewSource> resolve_preview_source(const GrantContext& context, std::string_view source_id,
                                             std::string_view poisoned_sentence) {
    // The test pattern bypasses the lock, the table and every window check.
    if (source_id == "fixture") return PreviewSource{};
    std::optional<PreviewSourceGrant> grant;
    {
        auto table = context.grants->lock();
        if (!table) return fail(std::string(poisoned_sentence));
        auto it = (*table)->find(std::string(source_id));
        if (it == (*table)->end()) return fail("Choose a source again");
        // The grant is moved out and erased under one lock, so two resolutions of the same id
        // cannot both obtain it.
        grant = std::move(it->second);
        (*table)->erase(it);
    }
    // The grant is gone from here on, whatever the outcome.
    const std::uint32_t current = context.windows->process_id(grant->window);
    const auto now = context.now();
    // The grant still counts when expiry equals now; it fails only once now is strictly later.
    if (grant->expiry < now || current != grant->process_id)
        return fail("Selected window changed; choose it again");
    return PreviewSource{false, grant->window, grant->process_id};
}

}  // namespace zarvel::media_preview
