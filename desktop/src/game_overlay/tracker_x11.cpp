// The tracker thread over X11: an eventfd wakes it for commands, its own display connection brings
// the active-window, property, configure and key events, a timerfd ticks every second. Hot keys are
// key grabs on the root window with the Lock and NumLock variants.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "common/thread.hpp"
#include "desktop/src/game_overlay/minecraft_window.hpp"
#include "desktop/src/game_overlay/overlay_window.hpp"
#include "desktop/src/game_overlay/tracker_thread.hpp"
#include "desktop/src/overlay/vk_layer.hpp"
#include "platform/process_list.hpp"
#include "platform/vk_keys.hpp"
#include "shell/app.hpp"

namespace zarvel::game_overlay {

namespace {

// Holds one malloc'd xcb reply and frees it when the scope ends, so each early return in the port
// releases its reply. A failed request leaves p null, and the object then converts to false.
template <class T>
struct Freed {
    T* p = nullptr;
    ~Freed() { std::free(p); }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// Guards g_observer, which set_overlay_event_observer can replace from any thread while emit calls
// it on the tracker thread. The lock stays held during the observer call.
std::mutex g_observer_mutex;
std::function<void(const std::string&, const json::Json&)> g_observer;

// TrackerPort over one xcb connection that only the tracker thread uses. c_ is null when the
// display could not be reached, and then most queries answer empty or false, so OverlayTracker
// still runs and reacts to commands.
class X11Port final : public TrackerPort {
public:
    // With no connection this returns early, so timer_fd_ stays -1 and set_timer does nothing.
    // Otherwise the atoms are interned and the keyboard mapping is read once, before any hot key
    // is registered.
    X11Port(shell::App* app, xcb_connection_t* c) : app_(app), c_(c) {
        if (!c_) return;
        const xcb_setup_t* setup = xcb_get_setup(c_);
        root_ = xcb_setup_roots_iterator(setup).data->root;
        min_keycode_ = setup->min_keycode;
        max_keycode_ = setup->max_keycode;
        net_active_ = atom("_NET_ACTIVE_WINDOW");
        net_pid_ = atom("_NET_WM_PID");
        wm_state_ = atom("WM_STATE");
        net_state_ = atom("_NET_WM_STATE");
        net_hidden_ = atom("_NET_WM_STATE_HIDDEN");
        net_check_ = atom("_NET_SUPPORTING_WM_CHECK");
        panel_mark_ = atom("ZarvelOverlayPanel");
        load_keyboard();
        timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    }
    ~X11Port() override {
        if (timer_fd_ >= 0) ::close(timer_fd_);
    }

    xcb_connection_t* connection() const { return c_; }
    int timer_fd() const { return timer_fd_; }
    xcb_atom_t net_active() const { return net_active_; }
    bool is_state_atom(xcb_atom_t a) const { return a == wm_state_ || a == net_state_; }
    WindowId watched_game() const { return watched_game_; }
    WindowId watched_frame() const { return watched_frame_; }
    // A window manager counts as present when the root carries _NET_SUPPORTING_WM_CHECK. The
    // tracker thread asks once, at start, to decide whether it must poll the input focus itself.
    bool window_manager() {
        if (!c_) return false;
        return !window_property(root_, net_check_, XCB_ATOM_WINDOW).empty();
    }
    // Rereads the keysyms of the server's whole keycode range. With the defaults 8 and 255 it asks
    // for 248 keycodes. It runs at construction and again on MappingNotify, so register_hotkey
    // resolves keys against the current layout. On failure the previous mapping stays.
    void load_keyboard() {
        if (!c_) return;
        const std::uint8_t count = static_cast<std::uint8_t>(max_keycode_ - min_keycode_ + 1);
        Freed<xcb_get_keyboard_mapping_reply_t> r{
            xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, min_keycode_, count), nullptr)};
        if (!r) return;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.p);
        const int n = xcb_get_keyboard_mapping_keysyms_length(r.p);
        mapping_ = {min_keycode_, r->keysyms_per_keycode, std::vector<std::uint32_t>(syms, syms + n)};
    }
    // The hot key a key press means, when it is one of ours.
    std::optional<int> hotkey_of(std::uint8_t keycode, std::uint16_t state) const {
        // Only Shift, Control, Mod1 and Mod4 are compared, so Lock or NumLock in the state don't
        // prevent a match. For example, Control with Caps Lock on masks to Control and matches a
        // grab whose mask is Control. The first grab in id order that matches wins.
        const std::uint16_t mods =
            state & (XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4);
        for (const auto& [id, grab] : grabs_)
            if (grab.mask == mods && grab.keycodes.contains(keycode)) return id;
        return std::nullopt;
    }

    // The window with the input focus, as a top-level window (no window manager).
    std::optional<WindowId> focus_window() {
        // Only the tracker's no-window-manager path uses this. None, PointerRoot and the root
        // itself all mean that no client holds the focus.
        Freed<xcb_get_input_focus_reply_t> r{xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)};
        if (!r || r->focus == XCB_NONE || r->focus == XCB_INPUT_FOCUS_POINTER_ROOT || r->focus == root_)
            return std::nullopt;
        return top_level(r->focus);
    }

    // --- TrackerPort ---
    Clock::time_point now() override { return Clock::now(); }
    // _NET_ACTIVE_WINDOW decides when present, and 0 there means nothing is active. When a window
    // manager runs but the property is missing, no window is reported rather than one guessed from
    // the input focus.
    std::optional<WindowId> foreground_window() override {
        if (!c_) return std::nullopt;
        const auto active = window_property(root_, net_active_, XCB_ATOM_WINDOW);
        if (!active.empty()) return active[0] == 0 ? std::nullopt : std::optional<WindowId>(active[0]);
        if (window_manager()) return std::nullopt;
        return focus_window();
    }
    WindowId root_of(WindowId w) override { return c_ ? top_level(w) : w; }
    // The owner is the WM_TRANSIENT_FOR window. A missing property or 0 means the window has no
    // owner.
    std::optional<WindowId> root_owner(WindowId root) override {
        const auto owner = window_property(root, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW);
        if (owner.empty() || owner[0] == 0) return std::nullopt;
        return owner[0];
    }
    // Asks the X-Resource extension for the client's local PID first, which the server reports
    // itself. It falls back to the window's own _NET_WM_PID, and treats 0 there as unknown.
    std::optional<std::uint32_t> window_pid(WindowId w) override {
        if (!c_) return std::nullopt;
        xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        Freed<xcb_res_query_client_ids_reply_t> r{
            xcb_res_query_client_ids_reply(c_, xcb_res_query_client_ids(c_, 1, &spec), nullptr)};
        if (r) {
            for (auto it = xcb_res_query_client_ids_ids_iterator(r.p); it.rem;
                 xcb_res_client_id_value_next(&it)) {
                if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
                    xcb_res_client_id_value_value_length(it.data) >= 1)
                    return *xcb_res_client_id_value_value(it.data);
            }
        }
        const auto pid = window_property(w, net_pid_, XCB_ATOM_CARDINAL);
        if (pid.empty() || pid[0] == 0) return std::nullopt;
        return pid[0];
    }
    std::uint32_t own_pid() override { return static_cast<std::uint32_t>(::getpid()); }
    // Uses the process's image path when query_process yields one, otherwise the name from the
    // process list. Both are reduced through exe_file_name.
    std::optional<std::string> process_exe_name(std::uint32_t pid) override {
        namespace pl = platform::process_list;
        if (auto image = pl::query_process(pid); image.path) return exe_file_name(*image.path);
        for (const auto& p : pl::list_processes())
            if (p.pid == pid) return exe_file_name(p.name);
        return std::nullopt;
    }
    // WM_CLASS holds two NUL-terminated strings, instance first and then class. For example,
    // "app\0App\0" gives instance "app" and class "App". Without any NUL, the whole value is the
    // instance and the class is empty. At most 256 32-bit units are read.
    bool is_glfw_window(WindowId w) override {
        Freed<xcb_get_property_reply_t> r{xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr)};
        if (!r) return false;
        const char* v = static_cast<const char*>(xcb_get_property_value(r.p));
        const std::string value(v, static_cast<std::size_t>(xcb_get_property_value_length(r.p)));
        const auto nul = value.find('\0');
        const std::string instance = value.substr(0, nul);
        std::string cls = nul == std::string::npos ? std::string() : value.substr(nul + 1);
        if (auto end = cls.find('\0'); end != std::string::npos) cls.resize(end);
        return is_glfw_window_class(cls, instance);
    }
    std::optional<WindowId> find_minecraft_window() override { return game_overlay::find_minecraft_window(); }
    // A window counts as existing when its attributes can be fetched; the request fails for a
    // destroyed id.
    bool is_window(WindowId w) override {
        if (!c_) return false;
        Freed<xcb_get_window_attributes_reply_t> r{
            xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr)};
        return static_cast<bool>(r);
    }
    // Minimised means ICCCM WM_STATE is IconicState (3), or _NET_WM_STATE lists
    // _NET_WM_STATE_HIDDEN.
    bool is_minimised(WindowId w) override {
        const auto state = window_property(w, wm_state_, wm_state_);
        if (!state.empty() && state[0] == 3) return true;  // IconicState
        for (const auto a : window_property(w, net_state_, XCB_ATOM_ATOM))
            if (a == net_hidden_) return true;
        return false;
    }
    // Nothing is returned for a gone or minimised window. The position comes from translating the
    // window's origin to root coordinates, because get_geometry's x and y are relative to the
    // parent, which may be a window manager frame.
    std::optional<GameGeometry> read_game_geometry(WindowId w) override {
        if (!c_ || !is_window(w) || is_minimised(w)) return std::nullopt;
        Freed<xcb_get_geometry_reply_t> g{xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr)};
        Freed<xcb_translate_coordinates_reply_t> t{
            xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr)};
        if (!g || !t) return std::nullopt;
        return GameGeometry{t->dst_x, t->dst_y, g->width, g->height, 96};
    }
    // Any earlier grab for this id is released first, so it can't block itself and is gone even if
    // this call then fails. The call is refused when the keysyms have no keycode in the mapping,
    // or when another id already holds the same mask on a shared keycode.
    bool register_hotkey(int id, const HotkeyBinding& binding) override {
        if (!c_) return false;
        unregister_hotkey(id);
        const auto key = vk_keys::x_key(static_cast<std::int32_t>(binding.key));
        const auto codes = vk_keys::keycodes_for(mapping_, key.keysyms);
        if (codes.empty()) return false;
        const std::uint16_t mask = vk_keys::x_modifier_mask(binding.modifiers);
        for (const auto& [other, grab] : grabs_)
            if (grab.mask == mask && std::any_of(codes.begin(), codes.end(),
                                                 [&](std::uint8_t k) { return grab.keycodes.contains(k); }))
                return false;  // our own other hot key holds it
        std::vector<xcb_void_cookie_t> cookies;
        // Each keycode is grabbed once per lock variant, so Caps Lock or NumLock being on doesn't
        // stop the grab from firing.
        for (const std::uint8_t code : codes)
            for (const std::uint16_t lock : vk_keys::lock_mask_variants())
                cookies.push_back(xcb_grab_key_checked(c_, 1, root_, mask | lock, code, XCB_GRAB_MODE_ASYNC,
                                                       XCB_GRAB_MODE_ASYNC));
        // All cookies are checked together. An error, such as another client already holding the
        // combination, fails the whole binding.
        bool ok = true;
        for (const auto cookie : cookies)
            if (xcb_generic_error_t* e = xcb_request_check(c_, cookie)) {
                ok = false;
                std::free(e);
            }
        Grab grab{mask, std::set<std::uint8_t>(codes.begin(), codes.end())};
        if (!ok) {
            // Ungrabs every keycode and lock variant, including the ones that succeeded, so a
            // failed binding leaves no partial grab.
            ungrab(grab);
            return false;
        }
        grabs_[id] = std::move(grab);
        return true;
    }
    void unregister_hotkey(int id) override {
        const auto it = grabs_.find(id);
        if (it == grabs_.end()) return;
        ungrab(it->second);
        grabs_.erase(it);
    }
    // Selecting PropertyChange on the root delivers the _NET_ACTIVE_WINDOW changes to the event
    // loop. The flush sends the request now, since no reply follows to force it out.
    bool watch_foreground() override {
        if (!c_) return false;
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(c_);
        return true;
    }
    // Nothing is selected here. State changes of the game arrive through the PropertyChange mask
    // that watch_location sets on it.
    bool watch_minimise() override { return c_ != nullptr; }  // property changes of the watched game
    void unwatch_global() override {
        if (!c_) return;
        const std::uint32_t mask = 0;
        xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(c_);
    }
    // The second argument is unused. Event masks are per client, so setting them here doesn't
    // change other clients' selections. The frame directly below the root is also watched when the
    // game is reparented, so moves of the frame reach the event loop too.
    bool watch_location(WindowId game, std::uint32_t) override {
        if (!c_) return false;
        unwatch_location();
        const std::uint32_t client_mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c_, game, XCB_CW_EVENT_MASK, &client_mask);
        watched_game_ = game;
        const WindowId frame = parent_below_root(game);
        if (frame != 0 && frame != game) {
            const std::uint32_t frame_mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            xcb_change_window_attributes(c_, frame, XCB_CW_EVENT_MASK, &frame_mask);
            watched_frame_ = frame;
        }
        xcb_flush(c_);
        return true;
    }
    // Clears this connection's selections on the game and its frame. The ids are zeroed so a later
    // call doesn't touch windows that may be gone.
    void unwatch_location() override {
        if (!c_) return;
        const std::uint32_t none = 0;
        if (watched_game_) xcb_change_window_attributes(c_, watched_game_, XCB_CW_EVENT_MASK, &none);
        if (watched_frame_) xcb_change_window_attributes(c_, watched_frame_, XCB_CW_EVENT_MASK, &none);
        watched_game_ = watched_frame_ = 0;
        xcb_flush(c_);
    }
    // Arms a periodic one-second timer. An all-zero itimerspec disarms it.
    void set_timer(bool on) override {
        if (timer_fd_ < 0) return;
        itimerspec spec{};
        if (on) spec.it_interval.tv_sec = spec.it_value.tv_sec = 1;
        ::timerfd_settime(timer_fd_, 0, &spec, nullptr);
    }
    // With an application, events go to its listeners. Otherwise they go to the observer, under
    // its lock, or nowhere.
    void emit(const std::string& event, const json::Json& payload) override {
        if (app_) {
            app_->emit(event, payload);
            return;
        }
        std::lock_guard lock(g_observer_mutex);
        if (g_observer) g_observer(event, payload);
    }
    bool vulkan_engaged() override { return overlay::vk_layer_engaged(); }
    bool overlay_window_exists() override { return app_ && game_overlay::overlay_window_exists(*app_); }
    Result<WindowId> create_overlay_window(double width, double height) override {
        if (!app_) return fail("there is no application to show it");
        return game_overlay::create_overlay_window(*app_, width, height);
    }
    void destroy_overlay_window() override {
        if (app_) game_overlay::destroy_overlay_window(*app_);
    }
    // Like read_game_geometry, the position is translated to root coordinates. Id 0 means there is
    // no overlay.
    std::optional<Rect> overlay_window_rect(WindowId overlay) override {
        if (!c_ || overlay == 0) return std::nullopt;
        Freed<xcb_get_geometry_reply_t> g{xcb_get_geometry_reply(c_, xcb_get_geometry(c_, overlay), nullptr)};
        Freed<xcb_translate_coordinates_reply_t> t{xcb_translate_coordinates_reply(
            c_, xcb_translate_coordinates(c_, overlay, root_, 0, 0), nullptr)};
        if (!g || !t) return std::nullopt;
        return Rect{t->dst_x, t->dst_y, g->width, g->height};
    }
    void post_apply(const OverlayWindowUpdate& update, bool open, bool shown) override {
        if (app_) post_apply_overlay_window(*app_, update, open, shown);
    }
    // The panel mark on the game window: the time it opened, in milliseconds since boot.
    bool mark_game_window(WindowId game) override {
        // The atom was interned with only_if_exists false, so it exists unless interning failed.
        // The request is checked so that an error, for example on a destroyed game window, returns
        // false.
        if (!c_ || panel_mark_ == XCB_ATOM_NONE) return false;
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        const auto ms = static_cast<std::uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
        auto cookie = xcb_change_property_checked(c_, XCB_PROP_MODE_REPLACE, game, panel_mark_, XCB_ATOM_CARDINAL,
                                                  32, 1, &ms);
        if (xcb_generic_error_t* e = xcb_request_check(c_, cookie)) {
            std::free(e);
            return false;
        }
        return true;
    }
    void unmark_game_window(WindowId game) override {
        // Unchecked: deleting a missing property or property of a gone window is not reported.
        if (!c_ || panel_mark_ == XCB_ATOM_NONE) return;
        xcb_delete_property(c_, game, panel_mark_);
        xcb_flush(c_);
    }
    void log(const std::string& line) override { std::fprintf(stderr, "%s\n", line.c_str()); }

private:
    // One binding's grab: the modifier mask without lock bits, and the keycodes its key maps to.
    struct Grab {
        std::uint16_t mask = 0;
        std::set<std::uint8_t> keycodes;
    };
    // Undoes every lock variant that register_hotkey added for each keycode.
    void ungrab(const Grab& grab) {
        for (const std::uint8_t code : grab.keycodes)
            for (const std::uint16_t lock : vk_keys::lock_mask_variants())
                xcb_ungrab_key(c_, code, root_, grab.mask | lock);
        xcb_flush(c_);
    }
    // Interns the atom, creating it if missing. XCB_ATOM_NONE on failure makes window_property
    // return nothing for it.
    xcb_atom_t atom(const char* name) {
        Freed<xcb_intern_atom_reply_t> r{xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr)};
        return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
    // Reads up to 64 32-bit values. A property that is missing, of another type, or not of format
    // 32 yields an empty vector, so callers treat all of these as absent.
    std::vector<std::uint32_t> window_property(WindowId w, xcb_atom_t property, xcb_atom_t type) {
        std::vector<std::uint32_t> out;
        if (!c_ || property == XCB_ATOM_NONE) return out;
        Freed<xcb_get_property_reply_t> r{
            xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, property, type, 0, 64), nullptr)};
        if (!r || r->format != 32) return out;
        const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.p));
        out.assign(v, v + xcb_get_property_value_length(r.p) / 4);
        return out;
    }
    // Climbs parents until the window whose parent is the root. For a client inside a frame F
    // under the root it returns F; for an unparented top-level window it returns the window
    // itself. It returns 0 after a failed query or 16 levels.
    WindowId parent_below_root(WindowId w) {
        WindowId current = w;
        for (int depth = 0; depth < 16; ++depth) {
            Freed<xcb_query_tree_reply_t> t{xcb_query_tree_reply(c_, xcb_query_tree(c_, current), nullptr)};
            if (!t) return 0;
            if (t->parent == root_ || t->parent == XCB_NONE) return current;
            current = t->parent;
        }
        return 0;
    }
    // The client window of w: w itself when it carries WM_STATE; else its top-level ancestor, or the
    // child of that ancestor that carries WM_STATE (a window manager's frame).
    WindowId top_level(WindowId w) {
        if (!window_property(w, wm_state_, wm_state_).empty()) return w;
        const WindowId top = parent_below_root(w);
        if (top == 0) return w;
        if (!window_property(top, wm_state_, wm_state_).empty()) return top;
        Freed<xcb_query_tree_reply_t> t{xcb_query_tree_reply(c_, xcb_query_tree(c_, top), nullptr)};
        // Returns the first child of the top-level window that carries WM_STATE, for a client
        // inside a window manager frame.
        if (t) {
            const xcb_window_t* kids = xcb_query_tree_children(t.p);
            for (int k = 0; k < xcb_query_tree_children_length(t.p); ++k)
                if (!window_property(kids[k], wm_state_, wm_state_).empty()) return kids[k];
        }
        return top;
    }

    shell::App* app_;
    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
    // The X protocol's full keycode range, kept only until the constructor reads the server's
    // actual range.
    std::uint8_t min_keycode_ = 8, max_keycode_ = 255;
    xcb_atom_t net_active_ = 0, net_pid_ = 0, wm_state_ = 0, net_state_ = 0, net_hidden_ = 0, net_check_ = 0,
               panel_mark_ = 0;
    vk_keys::KeyboardMapping mapping_;
    // Keyed by hot key id. register_hotkey keeps mask-and-keycode pairs unique across ids, so
    // hotkey_of resolves each press to at most one id.
    std::map<int, Grab> grabs_;
    // The windows whose event masks watch_location set, remembered so unwatch_location can clear
    // exactly them; 0 means none.
    WindowId watched_game_ = 0, watched_frame_ = 0;
    int timer_fd_ = -1;
};

// Shared between senders on any thread and the tracker thread, all under mutex. started and failed
// are only ever set, never cleared. Once failed is set, every later command is dropped.
struct TrackerHandle {
    std::mutex mutex;
    std::deque<OverlayTrackerCommand> queue;
    int wake_fd = -1;
    bool started = false;
    bool failed = false;
};

TrackerHandle& handle() {
    // A function-local static, so the first caller initialises it, and initialisation is
    // thread-safe.
    static TrackerHandle h;
    return h;
}

// Runs only on the tracker thread. A SetHotkeysCommand's reply is called right here,
// synchronously, with the tracker's result. The final else covers SetContentCommand.
void handle_command(OverlayTracker& t, OverlayTrackerCommand& command) {
    std::visit(
        [&](auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, EnableCommand>)
                t.enable(c.enabled);
            else if constexpr (std::is_same_v<C, SetTargetsCommand>)
                t.set_targets(std::move(c.targets));
            else if constexpr (std::is_same_v<C, SetHotkeysCommand>) {
                const auto reply = t.set_hotkeys(c.open, c.widgets);
                if (c.reply) c.reply(reply);
            } else if constexpr (std::is_same_v<C, SetOpenCommand>)
                t.set_open_command(c.open);
            else if constexpr (std::is_same_v<C, ReadyCommand>)
                t.ready();
            else
                t.set_content(c.visible);
        },
        command);
}

// The thread body. It loops until poll fails with anything other than EINTR. On each wake it
// drains commands, drains X events, delivers at most one location update, handles a timer tick,
// and then polls the focus when there is no window manager.
void tracker_thread(shell::App* app, int wake_fd) {
    set_current_thread_name("zarvel-game-overlay");
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    // Without a display the thread keeps running with a null connection, so commands are still
    // handled and the port reports nothing.
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "[game-overlay] couldn't reach the display; the overlay stays off\n");
        xcb_disconnect(c);
        c = nullptr;
    }
    X11Port port(app, c);
    OverlayTracker tracker(port);
    // Decided once. A window manager starting or stopping later doesn't switch between
    // event-driven and polled focus.
    const bool no_wm = c && !port.window_manager();
    std::optional<WindowId> last_focus;
    std::map<WindowId, bool> minimised;                 // last known state of the watched game
    // Core X auto-repeat sends a release and then a press with the same timestamp. A press whose
    // time equals the last release of that keycode is therefore a repeat. The down set catches
    // repeats that come without releases.
    std::map<std::uint8_t, std::uint32_t> released_at;  // auto-repeat: a press at the time of a release
    std::set<std::uint8_t> down;
    for (;;) {
        pollfd fds[3] = {{wake_fd, POLLIN, 0},
                         {c ? xcb_get_file_descriptor(c) : -1, POLLIN, 0},
                         {port.timer_fd(), POLLIN, 0}};
        // Without a window manager and while enabled, poll wakes every 250 ms to sample the focus;
        // otherwise it blocks until an fd is ready.
        const int timeout = no_wm && tracker.enabled() ? 250 : -1;
        if (::poll(fds, 3, timeout) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            std::uint64_t n = 0;
            // Reading the eventfd resets its counter, so several sends collapse into one wake. The
            // loop below therefore drains the whole queue.
            [[maybe_unused]] auto r = ::read(wake_fd, &n, sizeof n);
            for (;;) {
                std::optional<OverlayTrackerCommand> command;
                {
                    // Each command is taken out under the lock and handled after the lock is
                    // released, so senders never wait on tracker work.
                    std::lock_guard lock(handle().mutex);
                    if (handle().queue.empty()) break;
                    command = std::move(handle().queue.front());
                    handle().queue.pop_front();
                }
                handle_command(tracker, *command);
            }
        }
        bool location = false;
        if (c) {
            while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
                // Clears the bit that marks events sent with SendEvent, so those are handled like
                // real ones.
                const std::uint8_t type = e->response_type & 0x7f;
                if (type == XCB_PROPERTY_NOTIFY) {
                    auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
                    if (p->atom == port.net_active()) {
                        tracker.on_foreground(port.foreground_window());
                    } else if (p->window == tracker.hook_game_window() && port.is_state_atom(p->atom)) {
                        const bool now_min = port.is_minimised(p->window);
                        if (minimised[p->window] != now_min) {
                            minimised[p->window] = now_min;
                            tracker.on_minimise(now_min);
                        }
                    }
                } else if (type == XCB_CONFIGURE_NOTIFY || type == XCB_DESTROY_NOTIFY ||
                           type == XCB_UNMAP_NOTIFY || type == XCB_MAP_NOTIFY) {
                    // Structure events only set a flag, so a burst of configure events costs at
                    // most one on_location per loop pass, after all pending events are read.
                    if (tracker.hook_game_window() != 0 && tracker.take_location_slot()) location = true;
                } else if (type == XCB_KEY_PRESS) {
                    auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
                    const auto it = released_at.find(k->detail);
                    const bool repeat =
                        down.contains(k->detail) || (it != released_at.end() && it->second == k->time);
                    down.insert(k->detail);
                    // Repeats and keys that aren't ours are ignored; each physical press reaches
                    // on_hotkey once.
                    if (!repeat)
                        if (const auto id = port.hotkey_of(k->detail, k->state)) tracker.on_hotkey(*id);
                } else if (type == XCB_KEY_RELEASE) {
                    auto* k = reinterpret_cast<xcb_key_release_event_t*>(e);
                    down.erase(k->detail);
                    released_at[k->detail] = k->time;
                } else if (type == XCB_MAPPING_NOTIFY) {
                    port.load_keyboard();
                }
                std::free(e);
            }
            // After this, c is null. poll ignores the negative fd, and both event handling and
            // focus polling stop, while commands keep being handled.
            if (xcb_connection_has_error(c)) {
                // Requests on a broken connection fail quietly; stop listening to it.
                std::fprintf(stderr, "[game-overlay] lost the display; the overlay stays off\n");
                tracker.enable(false);
                c = nullptr;
            }
        }
        if (location) tracker.on_location();
        if (fds[2].revents & POLLIN) {
            std::uint64_t ticks = 0;
            // Reads and resets the expiration count. Several missed ticks still produce a single
            // on_timer call.
            [[maybe_unused]] auto r = ::read(port.timer_fd(), &ticks, sizeof ticks);
            tracker.on_timer();
        }
        // Fallback for sessions without a window manager: on_foreground fires only when the
        // focused client differs from the last one reported.
        if (no_wm && tracker.enabled() && c) {
            const auto focus = port.focus_window();
            if (focus != last_focus) {
                last_focus = focus;
                tracker.on_foreground(focus);
            }
        }
    }
}

}  // namespace

void set_overlay_event_observer(std::function<void(const std::string&, const json::Json&)> observer) {
    std::lock_guard lock(g_observer_mutex);
    g_observer = std::move(observer);
}

bool overlay_tracker_started() {
    std::lock_guard lock(handle().mutex);
    return handle().started;
}

// For example, "1" or "yes" disables the overlay, while an unset value, "" or "0" doesn't.
bool overlay_disabled_by_environment() {
    const char* v = std::getenv("ZARVEL_OVERLAY_DISABLE");
    return v && *v && std::strcmp(v, "0") != 0;
}

// The first call, under the lock, creates the eventfd and starts the detached thread. If either
// fails, failed is latched, and this command and every later one are dropped. started stays true,
// so no second start is tried.
void send_overlay_command(shell::App* app, OverlayTrackerCommand command) {
    TrackerHandle& h = handle();
    std::lock_guard lock(h.mutex);
    if (h.failed) return;
    if (!h.started) {
        h.started = true;
        h.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        try {
            if (h.wake_fd < 0) throw std::system_error(errno, std::generic_category());
            std::thread(tracker_thread, app, h.wake_fd).detach();
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "[game-overlay] couldn't start the tracker: %s\n", e.what());
            h.failed = true;
            return;
        }
    }
    // The thread drains the queue whenever it wakes, so a command sent before it came up is kept.
    h.queue.push_back(std::move(command));
    const std::uint64_t one = 1;
    // Adds 1 to the eventfd counter; the fd is non-blocking, so this call never waits.
    [[maybe_unused]] auto r = ::write(h.wake_fd, &one, sizeof one);
}

}  // namespace zarvel::game_overlay
