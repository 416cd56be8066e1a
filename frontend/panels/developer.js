// The Developer tab: run any command by hand with a JSON argument object, and a log of the events
// the native side sends.
import { call, el, listen } from "../ui.js";

const EVENTS = [
  "oauth_callback", "zarvel-realtime-status", "zarvel-realtime-event", "zarvel-clip-recording",
  "zarvel-clip-saved", "zarvel-clip-failed", "zarvel-game-detected", "zarvel-game-stopped",
  "zarvel-activity-scan", "zarvel-game-overlay-mode", "zarvel-desktop-action", "zarvel-tray-state",
  "zarvel-notification-open", "zarvel-ptt", "zarvel-toggle-mute", "zarvel-toggle-deafen",
];
const COMMON_COMMANDS = [
  "zarvel_get_session", "zarvel_core_origin", "zarvel_clips_status", "zarvel_clips_list",
  "zarvel_media_devices", "detect_running_games", "zarvel_room_catalog", "game_overlay_status",
  "zarvel_desktop_state", "zarvel_native_rtc_status", "zarvel_list_share_sources",
];

export function mount(container) {
  const command = el("input", { id: "command", list: "known-commands", autocomplete: "off",
                                placeholder: "zarvel_clips_status" });
  const args = el("textarea", { id: "args" }, "{}");
  const result = el("pre", { id: "result", class: "muted" }, "No command run yet.");
  const run = el("button", { id: "run" }, "Run");
  const log = el("pre", { id: "events", class: "log muted" });

  run.addEventListener("click", () => {
    const name = command.value.trim();
    let parsed;
    try {
      parsed = JSON.parse(args.value || "{}");
    } catch (e) {
      result.className = "error";
      result.textContent = "The arguments are not JSON: " + String(e.message || e);
      return;
    }
    result.className = "muted";
    result.textContent = "Running " + name + "…";
    call(name, parsed).then((value) => {
      result.className = "";
      result.textContent = value instanceof ArrayBuffer ? value.byteLength + " bytes"
                                                        : JSON.stringify(value, null, 2);
    }, (sentence) => {
      result.className = "error";
      result.textContent = sentence;
    });
  });

  for (const name of EVENTS) {
    listen(name, (payload, event) => {
      const line = new Date().toLocaleTimeString() + "  " + event + "  " + JSON.stringify(payload) + "\n";
      log.textContent = (line + log.textContent).slice(0, 20000);
    });
  }

  container.append(
    el("div", { class: "card" },
       el("h2", {}, "Run a command"),
       el("label", { for: "command" }, "Command"), command,
       el("datalist", { id: "known-commands" }, COMMON_COMMANDS.map((n) => el("option", { value: n }))),
       el("label", { for: "args" }, "Arguments (JSON object)"), args,
       run, result),
    el("div", { class: "card" },
       el("h2", {}, "Events"),
       el("button", { id: "clear-events", class: "secondary", onclick: () => { log.textContent = ""; } },
          "Clear"),
       log));
}
