// The Games tab: the catalogue games running now (and the watcher's start and stop events), the
// supported games installed here with their posters, and the activity list with icons (on demand,
// or from the activity watcher whenever the picture changes).
import { call, el, listen, replace } from "../ui.js";

let runningList = null;
let installedList = null;
let activityList = null;
let eventLog = null;

function logLine(text) {
  const stamp = new Date().toLocaleTimeString();
  eventLog.textContent = `${stamp} ${text}\n` + eventLog.textContent;
}

function showRunning(snapshot) {
  const items = snapshot.detected.map((game) =>
    el("li", { "data-game": game.id },
      el("strong", {}, game.title), " ",
      el("span", { class: "tag" }, game.platform), " ",
      el("span", { class: "muted" }, `${game.process_name} · ${game.source} · ${game.confidence}%`)));
  replace(runningList, ...(items.length ? items : [el("li", { class: "muted" }, "No catalogue game is running.")]));
  runningList.dataset.processCount = String(snapshot.process_count);
}

function showInstalled(games) {
  const items = games.map((game) =>
    el("li", { class: "games-installed", "data-game": game.id },
      game.poster ? el("img", { class: "games-poster", src: game.poster, alt: `${game.title} poster` })
                  : el("span", { class: "games-poster games-no-poster muted" }, "no poster"),
      el("div", {}, el("strong", {}, game.title), el("div", { class: "muted" }, game.platform))));
  replace(installedList, ...(items.length ? items : [el("li", { class: "muted" }, "No supported game is installed.")]));
}

function activityName(entry) {
  if (entry.nameHint) return entry.nameHint;
  if (entry.catalogId) return entry.catalogId;
  if (entry.epicAppName) return entry.epicAppName;
  if (entry.steamAppId) return `Steam app ${entry.steamAppId}`;
  return entry.exe;
}

function showActivity(scan) {
  const items = scan.running.map((entry) => {
    const key = entry.source === "window" ? "window:minecraft" : entry.exe;
    const icon = scan.icons[key];
    const details = [entry.exe, entry.foreground ? "in front" : null,
      `since ${new Date(entry.startedAtMs).toLocaleTimeString()}`].filter(Boolean).join(" · ");
    return el("li", { class: entry.foreground ? "games-entry chosen" : "games-entry", "data-source": entry.source },
      icon ? el("img", { class: "games-icon", src: `data:image/png;base64,${icon}`, alt: "" })
           : el("span", { class: "games-icon" }),
      el("strong", {}, activityName(entry)), " ",
      el("span", { class: "tag" }, entry.source), " ",
      el("span", { class: "muted" }, details));
  });
  replace(activityList, ...(items.length ? items : [el("li", { class: "muted" }, "Nothing is running.")]));
}

function watchBox(id, label, command) {
  const box = el("input", { id, type: "checkbox" });
  box.addEventListener("change", async () => {
    try {
      await call(command, { enable: box.checked }, box);
      logLine(`${label.toLowerCase()}: ${box.checked ? "on" : "off"}`);
    } catch (_) {
      box.checked = !box.checked;
    }
  });
  return el("label", { class: "check" }, box, label);
}

function button(id, text, command, show) {
  const b = el("button", { id }, text);
  b.addEventListener("click", async () => {
    try { show(await call(command, {}, b)); } catch (_) {}
  });
  return b;
}

// The overlay card: switch it on, choose the games it follows and its two shortcuts, and see what
// it is attached to.
function overlayCard() {
  const status = el("dl", { id: "games-overlay-status", class: "facts" });
  const showStatus = (s) => replace(status,
    el("dt", {}, "Attached"), el("dd", {}, s.attached ? `yes: ${s.exe}` : "no"),
    el("dt", {}, "Size"), el("dd", {}, `${s.width} × ${s.height} (scale ${s.scale})`),
    el("dt", {}, "Panel"), el("dd", {}, s.interactive ? "open" : "closed"));
  const refresh = () => call("game_overlay_status").then(showStatus, () => {});

  const enable = el("input", { id: "games-overlay-enable", type: "checkbox" });
  enable.addEventListener("change", async () => {
    try { await call("game_overlay_enable", { enabled: enable.checked }, enable); } catch (_) { enable.checked = !enable.checked; }
    refresh();
  });
  const content = el("input", { id: "games-overlay-content", type: "checkbox" });
  content.addEventListener("change", async () => {
    try { await call("game_overlay_set_content", { visible: content.checked }, content); } catch (_) { content.checked = !content.checked; }
  });
  const targets = el("input", { id: "games-overlay-targets", value: "lethal company.exe, window:minecraft" });
  const setTargets = el("button", { id: "games-overlay-set-targets" }, "Use these games");
  setTargets.addEventListener("click", async () => {
    const list = targets.value.split(",").map((t) => t.trim()).filter(Boolean);
    try { await call("game_overlay_set_targets", { targets: list }, setTargets); } catch (_) {}
  });
  const open = el("input", { id: "games-overlay-open-key", value: "Alt+`" });
  const widgets = el("input", { id: "games-overlay-widgets-key", value: "Shift+F1" });
  const keysResult = el("span", { id: "games-overlay-keys-result", class: "muted" });
  const setKeys = el("button", { id: "games-overlay-set-keys" }, "Set shortcuts");
  setKeys.addEventListener("click", async () => {
    try {
      const r = await call("game_overlay_set_hotkeys", { open: open.value, toggleWidgets: widgets.value }, setKeys);
      keysResult.textContent = `open ${r.openOk ? "registered" : "taken by another program"}, widgets ${r.toggleWidgetsOk ? "registered" : "taken by another program"}`;
    } catch (_) { keysResult.textContent = ""; }
  });
  listen("zarvel-game-overlay-attach", (s) => {
    logLine(s.attached ? `overlay attached to ${s.exe} (${s.width}×${s.height})` : "overlay detached");
    showStatus(s);
  });
  listen("zarvel-game-overlay-toggle-widgets", () => logLine("overlay widgets toggled"));
  listen("zarvel-game-overlay-mode", (m) => logLine(`overlay panel ${m.interactive ? "open" : "closed"}`));
  refresh();
  return el("div", { class: "card" }, el("h2", {}, "In-game overlay"),
    el("label", { class: "check" }, enable, "Overlay on"),
    el("label", { class: "check" }, content, "Show widgets over the game"),
    el("div", { class: "row" }, el("label", {}, "Games ", targets), setTargets),
    el("div", { class: "row" }, el("label", {}, "Open ", open), el("label", {}, "Widgets ", widgets), setKeys),
    keysResult, status);
}

export function mount(container) {
  runningList = el("ul", { id: "games-running", class: "list" });
  installedList = el("ul", { id: "games-installed", class: "list" });
  activityList = el("ul", { id: "games-activity", class: "list" });
  eventLog = el("pre", { id: "games-events", class: "log" });

  const refreshRunning = () => call("detect_running_games").then(showRunning, () => {});
  listen("zarvel-game-detected", (game) => {
    logLine(`started: ${game.title} (${game.process_name})`);
    refreshRunning();
  });
  listen("zarvel-game-stopped", (id) => {
    logLine(`stopped: ${id}`);
    refreshRunning();
  });
  listen("zarvel-activity-scan", (scan) => {
    logLine(`activity: ${scan.running.length} running`);
    showActivity(scan);
  });

  container.append(
    el("div", { class: "columns" },
      el("div", { class: "card" }, el("h2", {}, "Running games"),
        el("div", { class: "row" }, button("games-detect", "Detect running games", "detect_running_games", showRunning),
          watchBox("games-watch", "Watch for games", "zarvel_game_watch")),
        runningList, el("h3", {}, "Events"), eventLog),
      el("div", { class: "card" }, el("h2", {}, "Installed games"),
        el("div", { class: "row" }, button("games-find-installed", "Find installed games", "detect_installed_games", showInstalled)),
        installedList),
      el("div", { class: "card" }, el("h2", {}, "Activity"),
        el("div", { class: "row" }, button("games-scan", "Scan activity", "activity_scan_now", showActivity),
          watchBox("games-activity-watch", "Watch activity", "activity_watch")),
        activityList),
      overlayCard()));
}
