// The Voice transport tab: a native RTC transport that sends the microphone over a TURN relay. Here the
// program is its own far end: "Connect" makes an offering transport with the microphone and an
// answering one, relays their descriptions and candidates between them (what the realtime channel
// does between two users), and shows the sender's statistics. The microphone can be muted and tuned
// while it runs.
import { call, el, field, replace } from "../ui.js";

const POLL_MS = 1000;
const RELAY_MS = 300;

function levelText(level) {
  if (typeof level !== "number" || level <= 0) return "silent";
  return (20 * Math.log10(level)).toFixed(1) + " dB";
}

export function mount(container) {
  const root = el("div", { id: "rtc" });
  container.append(root);
  let pair = null;  // {offer, answer} transport ids
  let timers = [];

  const url = field("Relay URL", { id: "rtc-relay-url", value: "turn:127.0.0.1:3478?transport=udp" });
  const user = field("Relay user", { id: "rtc-relay-user", value: "" });
  const credential = field("Relay credential", { id: "rtc-relay-credential", type: "password", value: "" });
  const mic = el("select", { id: "rtc-mic" }, el("option", { value: "" }, "System default"));
  const connect = el("button", { id: "rtc-connect", type: "submit" }, "Connect");
  const close = el("button", { id: "rtc-close", class: "secondary", disabled: true }, "Close");

  const muted = el("input", { id: "rtc-muted", type: "checkbox" });
  const auto = el("input", { id: "rtc-auto", type: "checkbox", checked: true });
  const noise = el("input", { id: "rtc-noise", type: "checkbox", checked: true });
  const gain = el("input", { id: "rtc-gain", type: "range", min: "0", max: "4", step: "0.05", value: "1" });
  const sensitivity = el("input", { id: "rtc-sensitivity", type: "range", min: "-100", max: "0", step: "1", value: "-55" });
  const gainText = el("span", { id: "rtc-gain-text" }, "1.00");
  const sensitivityText = el("span", { id: "rtc-sensitivity-text" }, "-55 dB");

  const meter = el("meter", { id: "rtc-level", min: "0", max: "1", low: "0.0018", value: "0" });
  const levelOut = el("span", { id: "rtc-level-text" }, "silent");
  const gateOut = el("span", { id: "rtc-gate" }, "automatic gate");
  const state = el("dd", { id: "rtc-state" }, "not connected");
  const rtt = el("dd", { id: "rtc-rtt" }, "–");
  const frames = el("dd", { id: "rtc-frames" }, "0");
  const dropped = el("dd", { id: "rtc-dropped" }, "0");
  const lastError = el("dd", { id: "rtc-error" }, "none");
  const transport = el("dd", { id: "rtc-transport" }, "–");
  const statsOut = el("pre", { id: "rtc-stats", class: "log" });

  async function loadMics() {
    try {
      const list = await call("zarvel_media_devices", {});
      for (const d of list.audioInputs) mic.append(el("option", { value: d.id, selected: d.isDefault }, d.label));
    } catch (_) {
      // the system default stays
    }
  }

  function stopTimers() {
    for (const t of timers) clearInterval(t);
    timers = [];
  }

  async function relayCandidates() {
    if (!pair) return;
    for (const [from, to] of [[pair.offer, pair.answer], [pair.answer, pair.offer]]) {
      let list = [];
      try {
        list = await call("zarvel_native_rtc_drain_ice", { transportId: from });
      } catch (_) {
        continue;
      }
      for (const candidate of list) {
        try {
          await call("zarvel_native_rtc_add_ice_candidate", { transportId: to, candidate });
        } catch (_) {
          // a refused candidate leaves the others
        }
      }
    }
  }

  function gateText(level) {
    if (auto.checked) return "automatic gate";
    const threshold = Math.pow(10, Number(sensitivity.value) / 20);
    return level * Number(gain.value) >= threshold ? "gate open (manual)" : "gate closed (manual)";
  }

  async function poll() {
    if (!pair) return;
    try {
      const s = await call("zarvel_native_rtc_stats", { transportId: pair.offer });
      state.textContent = s.state + (s.running ? "" : " (ended)");
      rtt.textContent = s.rttMs === null ? "–" : s.rttMs + " ms";
      frames.textContent = String(s.audioEncodedFrames);
      dropped.textContent = String(s.audioDroppedFrames);
      lastError.textContent = s.lastError === null ? "none" : s.lastError;
      meter.value = Math.min(1, s.lastAudioLevel || 0);
      levelOut.textContent = levelText(s.lastAudioLevel);
      gateOut.textContent = gateText(s.lastAudioLevel || 0);
      statsOut.textContent = JSON.stringify(s, null, 2);
    } catch (error) {
      state.textContent = String(error);
      stopTimers();
      pair = null;
      connect.disabled = false;
      close.disabled = true;
    }
  }

  async function tune(control) {
    if (!pair) return;
    gainText.textContent = Number(gain.value).toFixed(2);
    sensitivityText.textContent = sensitivity.value + " dB";
    meter.low = Math.pow(10, Number(sensitivity.value) / 20);
    try {
      await call("zarvel_native_rtc_set_audio_tuning", {
        transportId: pair.offer, gain: Number(gain.value), sensitivityDb: Number(sensitivity.value),
        autoSensitivity: auto.checked, noiseSuppression: noise.checked }, control);
    } catch (_) {
      // shown beside the control
    }
  }

  const form = el("form", { id: "rtc-form" }, url.row, user.row, credential.row,
                  el("label", { for: "rtc-mic" }, "Microphone"), mic, el("div", { class: "row" }, connect, close));
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const iceServers = [{ urls: [url.input.value.trim()], username: user.input.value, credential: credential.input.value }];
    try {
      const offer = await call("zarvel_native_rtc_create_offer", { request: {
        callId: "loopback", audioEnabled: true, audioDeviceId: mic.value || null, audioMuted: muted.checked,
        iceServers, relayOnly: true } }, connect);
      transport.textContent = offer.transportId;
      let answer;
      try {
        answer = await call("zarvel_native_rtc_create_answer", { request: {
          callId: "loopback", remoteDescription: offer.localDescription, iceServers } }, connect);
        await call("zarvel_native_rtc_set_remote_description",
                   { transportId: offer.transportId, description: answer.localDescription }, connect);
      } catch (_) {
        await call("zarvel_native_rtc_close", { transportId: offer.transportId }).catch(() => {});
        if (answer) await call("zarvel_native_rtc_close", { transportId: answer.transportId }).catch(() => {});
        return;
      }
      pair = { offer: offer.transportId, answer: answer.transportId };
      connect.disabled = true;
      close.disabled = false;
      await tune(null);
      timers.push(setInterval(relayCandidates, RELAY_MS), setInterval(poll, POLL_MS));
      relayCandidates();
    } catch (_) {
      // shown beside the button
    }
  });
  close.addEventListener("click", async () => {
    stopTimers();
    if (pair) {
      for (const id of [pair.offer, pair.answer]) await call("zarvel_native_rtc_close", { transportId: id }, close).catch(() => {});
    }
    pair = null;
    state.textContent = "closed";
    connect.disabled = false;
    close.disabled = true;
  });
  muted.addEventListener("change", () => {
    if (pair) call("zarvel_native_rtc_set_audio_muted", { transportId: pair.offer, muted: muted.checked }, muted).catch(() => {});
  });
  for (const c of [auto, noise]) c.addEventListener("change", () => tune(c));
  for (const c of [gain, sensitivity]) c.addEventListener("input", () => tune(c));

  replace(root,
    el("div", { class: "columns" },
      el("div", { class: "card" }, el("h2", {}, "Voice transport"),
         el("p", { class: "muted" }, "Sends your microphone over a relay to a second transport of this program."),
         form),
      el("div", { class: "card" }, el("h2", {}, "Microphone"),
         el("div", {}, el("label", { class: "check" }, muted, "Mute"),
            el("label", { class: "check" }, auto, "Automatic gate"),
            el("label", { class: "check" }, noise, "Noise suppression")),
         el("label", { for: "rtc-gain" }, "Gain "), gain, gainText,
         el("label", { for: "rtc-sensitivity" }, "Gate sensitivity "), sensitivity, sensitivityText,
         el("h3", {}, "Level"), meter, " ", levelOut, el("div", {}, gateOut)),
      el("div", { class: "card" }, el("h2", {}, "Statistics"),
         el("dl", { class: "facts" }, el("dt", {}, "Transport"), transport, el("dt", {}, "State"), state,
            el("dt", {}, "Round trip"), rtt, el("dt", {}, "Opus frames sent"), frames,
            el("dt", {}, "Audio blocks dropped"), dropped, el("dt", {}, "Last error"), lastError),
         statsOut)));
  loadMics();
}
