/*
 * Holds the tables and text handling behind menu records. Lookup tables map MenuKind and
 * Predefined values to and from their names, with a default ampersand label for each predefined
 * item. parse_accelerator turns strings such as "Ctrl+Shift+S" into a GDK key value and modifier
 * mask, and mnemonic_label rewrites ampersand labels into the toolkit's underscore form.
 * MenuNode::contains walks the item tree, and next_menu_id hands out increasing ids from one
 * counter.
 */
#include "shell/facilities/menu_model.hpp"

#include <gdk/gdk.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace zarvel::shell::facilities {

namespace {

struct KindName {
    MenuKind kind;
    const char* name;
};
// Searched linearly in both directions; kind_name falls back to "MenuItem" for a value missing
// from the table.
constexpr std::array kKinds{
    KindName{MenuKind::menu, "Menu"},       KindName{MenuKind::item, "MenuItem"},
    KindName{MenuKind::check, "Check"},     KindName{MenuKind::icon, "Icon"},
    KindName{MenuKind::submenu, "Submenu"}, KindName{MenuKind::predefined, "Predefined"}};

struct PredefinedName {
    Predefined item;
    const char* name;
    const char* text;
};
// Default labels mark their mnemonic with '&', which mnemonic_label turns into '_'; the separator
// has no text.
constexpr std::array kPredefined{
    PredefinedName{Predefined::separator, "Separator", ""},
    PredefinedName{Predefined::copy, "Copy", "&Copy"},
    PredefinedName{Predefined::cut, "Cut", "Cu&t"},
    PredefinedName{Predefined::paste, "Paste", "&Paste"},
    PredefinedName{Predefined::select_all, "SelectAll", "Select &All"},
    PredefinedName{Predefined::undo, "Undo", "&Undo"},
    PredefinedName{Predefined::redo, "Redo", "&Redo"},
    PredefinedName{Predefined::minimize, "Minimize", "&Minimize"},
    PredefinedName{Predefined::maximize, "Maximize", "Ma&ximize"},
    PredefinedName{Predefined::fullscreen, "Fullscreen", "Toggle &Full Screen"},
    PredefinedName{Predefined::hide, "Hide", "&Hide"},
    PredefinedName{Predefined::close_window, "CloseWindow", "C&lose Window"},
    PredefinedName{Predefined::quit, "Quit", "&Quit"},
};

// Lower-cases ASCII only; the unsigned char cast keeps bytes above 127 valid for std::tolower.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Named keys, lower-case, to the toolkit's key names.
constexpr std::pair<const char*, const char*> kKeyNames[] = {
    {"enter", "Return"},        {"return", "Return"},      {"escape", "Escape"},
    {"esc", "Escape"},          {"space", "space"},        {"tab", "Tab"},
    {"backspace", "BackSpace"}, {"delete", "Delete"},      {"del", "Delete"},
    {"insert", "Insert"},       {"home", "Home"},          {"end", "End"},
    {"pageup", "Page_Up"},      {"pagedown", "Page_Down"}, {"up", "Up"},
    {"down", "Down"},           {"left", "Left"},          {"right", "Right"},
    {"arrowup", "Up"},          {"arrowdown", "Down"},     {"arrowleft", "Left"},
    {"arrowright", "Right"},    {"plus", "plus"},          {"minus", "minus"},
    {"comma", "comma"},         {"period", "period"},
};

// Returns 0 for anything it cannot map, and parse_accelerator treats that as a refusal. A single
// character must be printable ASCII other than space and is lower-cased, so "Ctrl+S" binds the
// plain s key and Shift must be named. Names are matched case-insensitively in the table. Function
// keys run from "f1" to "f24": "F12" becomes "f12", n = 12, key "F12", while "F0" or "F25" give 0.
unsigned key_of(std::string_view token) {
    if (token.size() == 1) {
        const auto c = static_cast<unsigned char>(token[0]);
        if (c <= 0x20 || c >= 0x7f) return 0;
        guint keyval = gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(c)));
        // gdk_unicode_to_keyval sets this bit when the character has no keysym of its own.
        return keyval & 0x01000000 ? 0 : keyval;  // no plain key for it
    }
    const std::string name = lower(token);
    for (const auto& [from, to] : kKeyNames)
        if (name == from) return gdk_keyval_from_name(to);
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' &&
        std::all_of(name.begin() + 1, name.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        // Only one or two digits reach std::stoi here, so it cannot throw.
        const int n = std::stoi(name.substr(1));
        if (n >= 1 && n <= 24) return gdk_keyval_from_name(("F" + std::to_string(n)).c_str());
    }
    return 0;
}

}  // namespace

const char* kind_name(MenuKind kind) {
    for (const auto& k : kKinds)
        if (k.kind == kind) return k.name;
    return "MenuItem";
}

std::optional<MenuKind> kind_from_name(std::string_view name) {
    for (const auto& k : kKinds)
        if (name == k.name) return k.kind;
    return std::nullopt;
}

const char* predefined_name(Predefined item) {
    for (const auto& p : kPredefined)
        if (p.item == item) return p.name;
    return "Separator";
}

std::optional<Predefined> predefined_from_name(std::string_view name) {
    for (const auto& p : kPredefined)
        if (name == p.name) return p.item;
    return std::nullopt;
}

std::string predefined_text(Predefined item) {
    for (const auto& p : kPredefined)
        if (p.item == item) return p.text;
    return {};
}

// Splits on '+'. Modifiers come in any order and are OR-ed, so a repeated one is accepted. Exactly
// one key is allowed and it must be the last token. Trace of "Ctrl++": the first '+' is at 4,
// giving token "Ctrl" and start 5; the next '+' is at 5, the last byte, giving the token "+".
// "Ctrl+" ends with an empty token and an empty text has one, so both are refused.
Result<Accelerator> parse_accelerator(std::string_view text) {
    auto refuse = [&] { return fail("\"" + std::string(text) + "\" is not a keyboard accelerator"); };
    Accelerator out;
    out.text = std::string(text);
    std::size_t start = 0;
    bool have_key = false;
    while (start <= text.size()) {
        std::size_t plus = text.find('+', start);
        // A "+" key itself: "Ctrl++" ends with an empty token after a "+".
        std::string_view token;
        if (plus == std::string_view::npos) {
            token = text.substr(start);
            start = text.size() + 1;
        } else if (plus == start && plus + 1 == text.size()) {
            token = text.substr(plus, 1);
            start = text.size() + 1;
        } else {
            token = text.substr(start, plus - start);
            start = plus + 1;
        }
        // An empty token is a stray '+', and any token after the key means the key was not last.
        if (token.empty() || have_key) return refuse();
        const std::string t = lower(token);
        if (t == "ctrl" || t == "control" || t == "cmdorctrl" || t == "commandorcontrol" ||
            t == "cmdorcontrol" || t == "commandorctrl") {
            out.modifiers |= GDK_CONTROL_MASK;
        } else if (t == "shift") {
            out.modifiers |= GDK_SHIFT_MASK;
        } else if (t == "alt" || t == "option") {
            out.modifiers |= GDK_MOD1_MASK;
        } else if (t == "super" || t == "cmd" || t == "command" || t == "meta") {
            out.modifiers |= GDK_SUPER_MASK;
        } else {
            out.keyval = key_of(token);
            if (!out.keyval) return refuse();
            have_key = true;
        }
    }
    // Modifiers alone, such as "Ctrl+Shift", are not an accelerator.
    if (!have_key) return refuse();
    return out;
}

// "&Save" becomes "_Save", "&&" becomes one literal '&' as in "Fish && Chips", and a literal
// underscore is doubled ("a_b" becomes "a__b") so the toolkit does not treat it as a mnemonic.
std::string mnemonic_label(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            out += "__";
        } else if (c == '&') {
            if (i + 1 < text.size() && text[i + 1] == '&') {
                out += '&';
                ++i;
            } else {
                out += '_';
            }
        } else {
            out += c;
        }
    }
    return out;
}

// True for the node itself or any node below it, searched recursively through every level of
// items.
bool MenuNode::contains(const MenuNode* other) const {
    if (this == other) return true;
    for (const auto& item : items)
        if (item->contains(other)) return true;
    return false;
}

// A single counter shared by all callers: the first id ends in "-1" and each call returns a new
// one.
std::string next_menu_id() {
    static std::uint64_t counter = 0;
    return "zarvel-menu-item-" + std::to_string(++counter);
}

}  // namespace zarvel::shell::facilities
