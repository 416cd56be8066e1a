// The Clips tab: clip settings and keys, the replay buffer's status, saving and long recording, and
// the list of saved clips with playing, showing in the file manager and deleting.
import { call, el, listen, replace } from "../ui.js";

// A key binding from a key press: the virtual-key code is the key's code as the page reports it.
function bindingFrom(event) {
  const modifierOnly = ["Control", "Alt", "Shift", "Meta"].includes(event.key);
  if (modifierOnly || !event.keyCode) return null;
  const name = event.key.length === 1 ? event.key.toUpperCase() : event.key;
  const label = (event.ctrlKey ? "Ctrl+" : "") + (event.altKey ? "Alt+" : "") + (event.shiftKey ? "Shift+" : "") + name;
  return { vk: event.keyCode, ctrl: event.ctrlKey, alt: event.altKey, shift: event.shiftKey, label };
}

// An input that takes the next key press as its binding.
function keyField(id, label, initial) {
  let binding = initial;
  const input = el("input", { id, readonly: true, placeholder: "Press a key" });
  input.value = binding ? binding.label : "";
  input.addEventListener("keydown", (event) => {
    const b = bindingFrom(event);
    if (!b) return;
    event.preventDefault();
    binding = b;
    input.value = b.label;
  });
  const clear = el("button", { class: "secondary", id: id + "-clear", onclick: () => { binding = null; input.value = ""; } },
                   "None");
  const row = el("div", { class: "field" }, el("label", { for: id }, label), el("div", { class: "row" }, input, clear));
  return { row, value: () => binding };
}

function select(id, label, options, chosen) {
  const s = el("select", { id }, ...options.map(([value, text]) => el("option", { value: String(value), selected: value === chosen }, text)));
  return { row: el("div", { class: "field" }, el("label", { for: id }, label), s), value: () => Number(s.value) };
}

function seconds(ms) {
  const s = Math.round(ms / 1000);
  return s >= 60 ? Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0") : s + " s";
}

function size(bytes) {
  return bytes >= 1048576 ? (bytes / 1048576).toFixed(1) + " MB" : Math.max(1, Math.round(bytes / 1024)) + " KB";
}

export function mount(container) {
  const enabled = el("input", { type: "checkbox", id: "clips-enabled" });
  const audio = el("input", { type: "checkbox", id: "clips-audio", checked: true });
  const length = select("clips-seconds", "Replay length", [[15, "15 s"], [30, "30 s"], [60, "1 min"], [120, "2 min"]], 30);
  const height = select("clips-height", "Quality", [[720, "720p"], [1080, "1080p"], [1440, "1440p"]], 1080);
  const fps = select("clips-fps", "Frame rate", [[30, "30 fps"], [60, "60 fps"]], 60);
  const maxRecord = select("clips-max-record", "Longest recording", [[60, "1 min"], [300, "5 min"], [900, "15 min"], [3600, "1 hour"]], 300);
  const saveKey = keyField("clips-key", "Save key", { vk: 119, ctrl: false, alt: false, shift: false, label: "F8" });
  const recordKey = keyField("clips-record-key", "Record key", { vk: 120, ctrl: false, alt: false, shift: false, label: "F9" });
  const apply = el("button", { id: "clips-apply" }, "Apply");
  const facts = el("dl", { id: "clips-status", class: "facts" });
  const save = el("button", { id: "clips-save" }, "Save clip");
  const record = el("button", { id: "clips-record", class: "secondary" }, "Start recording");
  const openFolder = el("button", { id: "clips-open-folder", class: "secondary" }, "Open folder");
  const message = el("p", { id: "clips-message", class: "muted" });

  const refresh = el("button", { id: "clips-refresh", class: "secondary" }, "Look again");
  const list = el("ul", { id: "clips-list", class: "list" });
  const player = el("div", { id: "clips-player" });

  let status = null;

  function showStatus(s) {
    status = s;
    replace(facts,
            el("dt", {}, "Replay buffer"), el("dd", { id: "clips-state" }, s.recording ? "On" : s.failure ? "Stopped" : "Off"),
            el("dt", {}, "Buffered"), el("dd", { id: "clips-buffered" }, seconds(s.bufferedMs)),
            el("dt", {}, "Problem"), el("dd", { id: "clips-failure" }, s.failure || "None"),
            el("dt", {}, "Recording"), el("dd", { id: "clips-recording" }, s.recordingMs == null ? "No" : seconds(s.recordingMs)),
            el("dt", {}, "Folder"), el("dd", { id: "clips-folder" }, s.folder));
    record.textContent = s.recordingMs == null ? "Start recording" : "Stop recording";
  }

  async function loadStatus() {
    try { showStatus(await call("zarvel_clips_status")); } catch (_) {}
  }

  function play(name) {
    replace(player, el("h3", {}, name),
            el("iframe", { id: "clips-player-frame", class: "player", src: "player/index.html?clip=" + encodeURIComponent(name),
                           title: "Clip player" }));
  }

  async function loadList() {
    let clips;
    try { clips = await call("zarvel_clips_list", {}, refresh); } catch (_) { return; }
    replace(list, ...(clips.length ? clips.map((c, i) => {
      const del = el("button", { class: "secondary", id: "clips-delete-" + i }, "Delete");
      del.addEventListener("click", async () => {
        try { await call("zarvel_clips_delete", { name: c.name }, del); loadList(); } catch (_) {}
      });
      const reveal = el("button", { class: "secondary", id: "clips-reveal-" + i }, "Show in folder");
      reveal.addEventListener("click", () => call("zarvel_clips_reveal", { name: c.name }, reveal).catch(() => {}));
      return el("li", { "data-clip": c.name },
                el("strong", {}, c.name),
                el("div", { class: "muted" }, seconds(c.durationMs) + " · " + (c.width ? c.width + "×" + c.height + " · " : "") +
                   size(c.bytes) + " · " + new Date(c.modifiedMs).toLocaleString()),
                el("div", { class: "row" }, el("button", { id: "clips-play-" + i, onclick: () => play(c.name) }, "Play"), reveal, del));
    }) : [el("li", { class: "muted" }, "No clips yet.")]));
  }

  apply.addEventListener("click", async () => {
    const config = {
      enabled: enabled.checked, seconds: length.value(), height: height.value(), fps: fps.value(), audio: audio.checked,
      key: saveKey.value(), recordKey: recordKey.value(), maxRecordSeconds: maxRecord.value(),
    };
    try {
      showStatus(await call("zarvel_clips_configure", { config }, apply));
      message.textContent = config.enabled ? "Clips are on." : "Clips are off.";
    } catch (_) {}
  });
  save.addEventListener("click", async () => {
    try {
      const saved = await call("zarvel_clips_save", {}, save);
      message.textContent = "Saved " + saved.name + " (" + seconds(saved.durationMs) + ").";
    } catch (_) {}
  });
  record.addEventListener("click", async () => {
    const start = !status || status.recordingMs == null;
    try { showStatus(await call("zarvel_clips_record", { start }, record)); } catch (_) {}
  });
  openFolder.addEventListener("click", () => call("zarvel_clips_open_folder", {}, openFolder).catch(() => {}));
  refresh.addEventListener("click", loadList);

  listen("zarvel-clip-saved", (saved) => {
    message.textContent = "Saved " + saved.name + " (" + seconds(saved.durationMs) + ").";
    loadList();
  });
  listen("zarvel-clip-failed", (error) => { message.textContent = error; });
  listen("zarvel-clip-recording", () => loadStatus());

  container.append(
    el("div", { class: "columns" },
       el("div", { class: "card" }, el("h2", {}, "Clips"),
          el("label", { class: "check" }, enabled, "Keep the last moments of my screen"),
          el("label", { class: "check" }, audio, "With sound"),
          length.row, height.row, fps.row, maxRecord.row, saveKey.row, recordKey.row,
          el("div", { class: "row" }, apply)),
       el("div", { class: "card" }, el("h2", {}, "Status"), facts,
          el("div", { class: "row" }, save, record, openFolder), message)),
    el("div", { class: "card" }, el("h2", {}, "Your clips"), refresh, list, player));
  loadStatus();
  loadList();
  setInterval(loadStatus, 1000);
}
