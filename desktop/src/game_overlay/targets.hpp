#pragma once
// Which games get the overlay: the target set built from the front end's list, and the decision
// for the window in front.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

namespace zarvel::game_overlay {

struct OverlayTargets {
    std::unordered_set<std::string> file_names;  // lower-case executable file names, no ':'
    bool minecraft = false;                      // "window:minecraft" was listed
    bool operator==(const OverlayTargets&) const = default;
};

inline constexpr std::string_view kMinecraftTarget = "window:minecraft";

// The first 256 entries: trimmed, at most 128 characters, no NUL, lower-cased; "window:minecraft"
// sets the flag, other "window:" targets are dropped, paths give their last component.
OverlayTargets normalize_targets(const std::vector<std::string>& targets);

// The part after the last '\' or '/', trimmed, fully lower-cased; may be empty.
std::string exe_file_name(std::string_view path);

struct NoWindow {};
struct OverlayWindow {};
struct OwnProcess {};
struct OtherProcess {
    std::optional<std::string> exe_name;
    bool is_minecraft_window = false;
};
using ForegroundWindowKind = std::variant<NoWindow, OverlayWindow, OwnProcess, OtherProcess>;

struct Attach {
    std::string target;
    bool operator==(const Attach&) const = default;
};
struct Keep {
    bool operator==(const Keep&) const = default;
};
struct Detach {
    bool operator==(const Detach&) const = default;
};
using TargetDecision = std::variant<Attach, Keep, Detach>;

TargetDecision overlay_target_for(const OverlayTargets& targets, const ForegroundWindowKind& foreground,
                                  bool attached, bool from_timer);

}  // namespace zarvel::game_overlay
