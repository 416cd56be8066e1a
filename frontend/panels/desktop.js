// The Desktop tab: what the tray shows (the voice status of the joined room and the unread counts,
// pushed with zarvel_desktop_sync), desktop notifications, and the tray's actions that reach this
// window ("zarvel-desktop-action") or a clicked notification ("zarvel-notification-open").
import { call, el, field, listen, publish, replace, subscribe } from "../ui.js";

// Where the tray's menu entries lead on this page.
const ACTION_TABS = { settings: "account", matchmaking: "rooms", messages: "desktop", updates: "desktop" };

let voice = "idle";

function voiceOf(room) {
  if (!room) return "idle";
  if (room.deafened) return "deafened";
  if (room.muted) return "muted";
  return "connected";
}

export function mount(container) {
  const unread = field("Unread messages", { id: "desktop-unread", type: "number", min: "0", value: "0" });
  const notes = field("Notifications", { id: "desktop-notifications", type: "number", min: "0", value: "0" });
  const push = el("button", { id: "desktop-sync", class: "secondary" }, "Show in the tray");
  const shown = el("dl", { id: "desktop-state", class: "facts" });

  async function sync(control) {
    const next = { voice, unread: Math.max(0, Number(unread.input.value) | 0),
                   notifications: Math.max(0, Number(notes.input.value) | 0), paused: false, update: "idle",
                   version: "", light: false };
    try {
      await call("zarvel_desktop_sync", { next }, control);
      const state = await call("zarvel_desktop_state", {}, control);
      replace(shown, el("dt", {}, "Voice"), el("dd", { id: "desktop-voice" }, state.voice),
              el("dt", {}, "Unread"), el("dd", {}, String(state.unread)),
              el("dt", {}, "Notifications"), el("dd", {}, String(state.notifications)),
              el("dt", {}, "Paused"), el("dd", { id: "desktop-paused" }, state.paused ? "yes" : "no"));
    } catch (_) {
      // shown beside the button
    }
  }
  push.addEventListener("click", () => sync(push));

  const title = field("Title", { id: "notify-title", value: "Zarvel" });
  const body = field("Text", { id: "notify-body", value: "Ann sent you a message" });
  const tab = field("Open which tab on a click (optional)", { id: "notify-tab", placeholder: "rooms" });
  const audible = el("input", { id: "notify-audible", type: "checkbox" });
  const delay = el("input", { id: "notify-delay", type: "checkbox", checked: true });
  const send = el("button", { id: "notify-send", type: "submit" }, "Notify");
  const answer = el("p", { id: "notify-answer", class: "muted" });
  const form = el("form", { id: "notify-form" }, title.row, body.row, tab.row,
    el("div", {}, el("label", { class: "check" }, audible, "With sound"),
       el("label", { class: "check" }, delay, "Wait 5 s first (time to leave this window)")),
    send, answer);
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const args = { title: title.input.value, body: body.input.value, audible: audible.checked };
    if (tab.input.value.trim()) args.target = { tab: tab.input.value.trim() };
    answer.textContent = delay.checked ? "Waiting 5 s…" : "";
    if (delay.checked) await new Promise((resolve) => setTimeout(resolve, 5000));
    try {
      const native = await call("zarvel_desktop_notify", args, send);
      answer.textContent = native ? "Handed to the desktop (or notifications are paused)."
                                  : "Not shown on the desktop: this window has the focus. In the app: " +
                                    args.title + " — " + args.body;
    } catch (_) {
      answer.textContent = "";
    }
  });

  const opened = el("p", { id: "desktop-opened", class: "muted" });
  listen("zarvel-notification-open", (target) => {
    opened.textContent = "Opened from a notification: " + JSON.stringify(target);
    if (target && typeof target.tab === "string") publish("select-tab", target.tab);
  });
  listen("zarvel-desktop-action", (action) => {
    opened.textContent = "Tray action: " + action;
    if (action === "toggle-mute" || action === "toggle-deafen") publish("voice-action", { name: action, at: Date.now() });
    else if (ACTION_TABS[action]) publish("select-tab", ACTION_TABS[action]);
  });

  container.append(el("div", { class: "columns" },
    el("div", { class: "card" }, el("h2", {}, "Tray"),
       el("p", { class: "muted" }, "The tray icon shows the voice status of the joined room and the unread count."),
       unread.row, notes.row, push, shown, opened),
    el("div", { class: "card" }, el("h2", {}, "Desktop notification"), form)));

  subscribe("room", (room) => {
    voice = voiceOf(room);
    sync(null);
  });
  if (voice === "idle") sync(null);
}
