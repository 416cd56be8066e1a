/*
 * Turns the front end's target list into a set of lower-case executable file names plus a flag for
 * the minecraft target, and decides for the window in front whether the overlay attaches, stays or
 * detaches. Listed paths and process paths are both cut to their last component and lower-cased,
 * so they compare equal in the set lookup.
 */
#include "desktop/src/game_overlay/targets.hpp"

#include "common/text.hpp"
#include "common/unicode_case.hpp"

namespace zarvel::game_overlay {

namespace {

std::string_view last_component(std::string_view path) {
    // Both separators count, so "C:\Games\a.exe" and "/opt/g/a" give "a.exe" and "a"; a trailing
    // separator gives an empty view.
    const auto cut = path.find_last_of("\\/");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::string exe_file_name(std::string_view path) {
    return unicode_lower(trim_unicode(last_component(path)));
}

OverlayTargets normalize_targets(const std::vector<std::string>& targets) {
    OverlayTargets out;
    // Entries past the 256th are ignored rather than rejected.
    const std::size_t count = std::min<std::size_t>(targets.size(), 256);
    for (std::size_t k = 0; k < count; ++k) {
        const std::string_view trimmed = trim_unicode(targets[k]);
        // The 128 limit counts code points after trimming, not bytes.
        if (trimmed.empty() || count_code_points(trimmed) > 128) continue;
        if (trimmed.find('\0') != std::string_view::npos) continue;
        const std::string lower = unicode_lower(trimmed);
        if (lower == kMinecraftTarget) {
            out.minecraft = true;
            continue;
        }
        if (lower.starts_with("window:")) continue;
        // Paths reduce to their file name, e.g. " D:\Games\Foo.EXE " gives "foo.exe"; a name still
        // holding ':', such as a bare "c:", is dropped.
        std::string name = unicode_lower(trim_unicode(last_component(lower)));
        if (name.empty() || name.find(':') != std::string::npos) continue;
        out.file_names.insert(std::move(name));
    }
    return out;
}

TargetDecision overlay_target_for(const OverlayTargets& targets, const ForegroundWindowKind& foreground,
                                  bool attached, bool from_timer) {
    // With nothing in front only a timer tick detaches; a foreground event keeps the current
    // state.
    if (std::holds_alternative<NoWindow>(foreground))
        return from_timer ? TargetDecision{Detach{}} : TargetDecision{Keep{}};
    // Focus on the overlay itself keeps an attachment but never starts one.
    if (std::holds_alternative<OverlayWindow>(foreground))
        return attached ? TargetDecision{Keep{}} : TargetDecision{Detach{}};
    if (std::holds_alternative<OwnProcess>(foreground)) return Detach{};
    const auto& other = std::get<OtherProcess>(foreground);
    // A listed executable is checked before the minecraft flag, so it wins when both match.
    if (other.exe_name && targets.file_names.contains(*other.exe_name)) return Attach{*other.exe_name};
    if (targets.minecraft && other.is_minecraft_window) return Attach{std::string(kMinecraftTarget)};
    return Detach{};
}

}  // namespace zarvel::game_overlay
