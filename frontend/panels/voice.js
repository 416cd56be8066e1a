// The Voice tab: join a voice room (a community's channel, a group, a match or a party), choose the
// microphone and speaker, mute and deafen, and leave. The room is run by the native side; this panel
// sends it room control messages and publishes the room on the "room" topic, {sessionId, muted,
// deafened} or null.
import { call, el, field, listen, publish, replace, subscribe } from "../ui.js";
import { loadDevices } from "./devices.js";

// The lounge of the local Core stand-in: any ids in canonical form name a room there.
const LOUNGE_COMMUNITY = "0b5e7a11-1c3e-4f00-9a55-000000000001";
const LOUNGE_CHANNEL = "0b5e7a11-1c3e-4f00-9a55-000000000002";

let room = null;  // {sessionId, muted, deafened}

function control(command, button) {
  return call("zarvel_media_room_control", { sessionId: room.sessionId, command }, button);
}

function deviceSelect(id, entries) {
  const select = el("select", { id }, el("option", { value: "" }, "System default"));
  for (const d of entries) select.append(el("option", { value: d.label, selected: d.isDefault }, d.label));
  return select;
}

export function mount(container) {
  const root = el("div", { id: "voice" });
  container.append(root);
  let devices = { audioInputs: [], audioOutputs: [] };

  async function readDevices() {
    try {
      devices = await loadDevices(null);
    } catch (_) {
      devices = { audioInputs: [], audioOutputs: [] };
    }
  }

  function setRoom(next) {
    room = next;
    publish("room", room ? { ...room } : null);
  }

  function showJoin(session) {
    if (!session) {
      replace(root, el("div", { class: "card" }, el("h2", {}, "Voice"),
                       el("p", { class: "muted" }, "Sign in on the Account tab to join a voice room.")));
      return;
    }
    const kind = el("select", { id: "voice-kind" },
      el("option", { value: "channel" }, "Community channel"), el("option", { value: "group" }, "Group"),
      el("option", { value: "match" }, "Match"), el("option", { value: "party" }, "Party"));
    const community = field("Community id", { id: "voice-community", value: LOUNGE_COMMUNITY });
    const channel = field("Channel or room id", { id: "voice-channel", value: LOUNGE_CHANNEL });
    kind.addEventListener("change", () => { community.row.hidden = kind.value !== "channel"; });
    const input = deviceSelect("voice-input", devices.audioInputs);
    const output = deviceSelect("voice-output", devices.audioOutputs);
    const echo = el("input", { id: "voice-echo", type: "checkbox", checked: true });
    const noise = el("input", { id: "voice-noise", type: "checkbox", checked: true });
    const ptt = el("input", { id: "voice-ptt", type: "checkbox" });
    const join = el("button", { id: "voice-join", type: "submit" }, "Join voice");
    const form = el("form", { id: "voice-join-form" },
      el("label", { for: "voice-kind" }, "Room kind"), kind, community.row, channel.row,
      el("label", { for: "voice-input" }, "Microphone"), input,
      el("label", { for: "voice-output" }, "Speaker"), output,
      el("div", {}, el("label", { class: "check" }, echo, "Echo cancellation"),
         el("label", { class: "check" }, noise, "Noise suppression"),
         el("label", { class: "check" }, ptt, "Push to talk")),
      join);
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      const args = { kind: kind.value };
      if (kind.value === "channel") {
        args.communityId = community.input.value.trim();
        args.channelId = channel.input.value.trim();
      } else {
        args.roomId = channel.input.value.trim();
      }
      try {
        const joined = await call("zarvel_media_room_join", args, join);
        setRoom({ sessionId: joined.session_id, muted: false, deafened: false });
        await control({ kind: "voice_join", input: input.value || null, output: output.value || null,
                        echo_cancellation: echo.checked, noise_suppression: noise.checked,
                        push_to_talk: ptt.checked }, join);
      } catch (_) {
        // shown beside the button; a room that opened stays open and can be left
      }
      if (room) showRoom(args);
    });
    replace(root, el("div", { class: "card" }, el("h2", {}, "Join a voice room"),
                     el("p", { class: "muted" }, "The ids are filled in with the lounge of the local Core stand-in."),
                     form));
  }

  function showRoom(args) {
    const where = args.kind === "channel" ? "channel " + args.channelId : args.kind + " " + args.roomId;
    const mute = el("button", { id: "voice-mute", class: "secondary", "aria-pressed": String(room.muted) },
                    room.muted ? "Unmute" : "Mute");
    const deafen = el("button", { id: "voice-deafen", class: "secondary", "aria-pressed": String(room.deafened) },
                      room.deafened ? "Undeafen" : "Deafen");
    mute.addEventListener("click", () => toggle("muted", "voice_mute", mute, "Mute", "Unmute"));
    deafen.addEventListener("click", () => toggle("deafened", "voice_deafen", deafen, "Deafen", "Undeafen"));

    const input = deviceSelect("voice-room-input", devices.audioInputs);
    const output = deviceSelect("voice-room-output", devices.audioOutputs);
    const use = el("button", { id: "voice-devices-use", class: "secondary" }, "Use these devices");
    use.addEventListener("click", () => {
      control({ kind: "voice_select_devices", input: input.value || null, output: output.value || null }, use)
        .catch(() => {});
    });
    const statusOut = el("pre", { id: "voice-status", class: "muted" });
    const status = el("button", { id: "voice-status-refresh", class: "secondary" }, "Room status");
    status.addEventListener("click", async () => {
      try {
        statusOut.textContent = JSON.stringify(await control({ kind: "status" }, status), null, 2);
      } catch (_) {
        statusOut.textContent = "";
      }
    });
    const leave = el("button", { id: "voice-leave" }, "Leave");
    leave.addEventListener("click", async () => {
      try {
        await control({ kind: "leave" }, leave);
      } catch (_) {
        return;
      }
      setRoom(null);
      showJoin(true);
    });
    replace(root, el("div", { class: "card", id: "voice-room" },
      el("h2", {}, "In voice"),
      el("p", { id: "voice-where" }, "Joined " + where + "."),
      el("div", { class: "row" }, mute, deafen, leave),
      el("h3", {}, "Devices"),
      el("label", { for: "voice-room-input" }, "Microphone"), input,
      el("label", { for: "voice-room-output" }, "Speaker"), output, use,
      el("h3", {}, "Room"), status, statusOut,
      pushToTalkRow()));
  }

  // Push-to-talk: the key polled natively (a Windows virtual-key code; 86 is V) and its state.
  function pushToTalkRow() {
    const key = el("input", { id: "voice-ptt-key", type: "number", min: "1", max: "254", value: "86" });
    const use = el("button", { id: "voice-ptt-use", class: "secondary" }, "Use key");
    const state = el("span", { id: "voice-ptt-state", class: "muted" }, "Push-to-talk key off");
    use.addEventListener("click", () => {
      call("zarvel_set_push_to_talk", { enabled: true, vkCode: Number(key.value) }, use)
        .then(() => { state.textContent = "Push-to-talk: released"; }, () => {});
    });
    listen("zarvel-ptt", (down) => {
      state.textContent = down ? "Push-to-talk: held — talking" : "Push-to-talk: released";
    });
    return el("div", {}, el("h3", {}, "Push to talk"),
              el("div", { class: "row" }, el("label", {}, "Key code ", key), use, state));
  }

  async function toggle(flag, kind, button, on, off) {
    const next = !room[flag];
    try {
      await control({ kind, on: next }, button);
    } catch (_) {
      return;
    }
    room[flag] = next;
    publish("room", { ...room });
    button.setAttribute("aria-pressed", String(next));
    button.textContent = next ? off : on;
  }

  // The tray's mute and deafen actions (Desktop tab, "voice-action") act on the joined room.
  subscribe("voice-action", (action) => {
    if (!room || !action) return;
    const button = document.getElementById(action.name === "toggle-mute" ? "voice-mute" : "voice-deafen");
    if (button && !button.disabled) button.click();
  });

  readDevices().then(() => {
    subscribe("session", (session) => {
      if (!session) setRoom(null);  // the native side closes the room when the account changes
      if (!room) showJoin(session);
    });
  });
}
