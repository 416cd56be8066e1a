// The main window's page: the product name and version, the realtime status, and one tab per area
// panel (panels/index.js). Each panel's module is loaded and mounted once, at start, so that it hears
// its events while hidden; a failing panel shows its error in its own place and the others still work.
import { PANELS } from "./panels/index.js";
import { describe, el, publish, replace, subscribe } from "./ui.js";

const z = window.zarvel;
const $ = (id) => document.getElementById(id);

function showIdentity() {
  if (!z) return;
  z.appInfo().then(
    (info) => {
      $("product").textContent = info.name;
      $("version").textContent = "version " + info.version;
    },
    (e) => {
      $("version").textContent = "version unavailable: " + describe(e);
      $("version").className = "error";
    });
}

// The header's realtime badge: the last status of the account's connection (Account panel).
function showRealtime() {
  const badge = $("realtime");
  subscribe("realtime", (status) => {
    badge.textContent = "Realtime: " + status;
    badge.dataset.status = status;
  });
  subscribe("session", (session) => {
    $("who").textContent = session ? "Signed in as " + session.display_name + " (@" + session.handle + ")"
                                   : "Not signed in";
  });
}

function selectTab(id) {
  for (const tab of document.querySelectorAll("#tabs .tab")) {
    const on = tab.dataset.panel === id;
    tab.setAttribute("aria-selected", on ? "true" : "false");
    tab.tabIndex = on ? 0 : -1;
    $("panel-" + tab.dataset.panel).hidden = !on;
  }
  publish("tab", id);
}

async function mountPanels() {
  const tabs = $("tabs");
  const panels = $("panels");
  for (const p of PANELS) {
    const tab = el("button", { id: "tab-" + p.id, class: "tab", role: "tab", "data-panel": p.id,
                               "aria-controls": "panel-" + p.id, onclick: () => selectTab(p.id) }, p.title);
    tabs.append(tab);
    panels.append(el("section", { id: "panel-" + p.id, class: "panel", role: "tabpanel",
                                  "aria-labelledby": "tab-" + p.id, hidden: true }));
  }
  selectTab(PANELS[0].id);
  // Left and right arrows move between tabs, as in any tab list.
  tabs.addEventListener("keydown", (event) => {
    if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
    const all = [...tabs.querySelectorAll(".tab")];
    const at = all.indexOf(document.activeElement);
    if (at < 0) return;
    const next = all[(at + (event.key === "ArrowRight" ? 1 : all.length - 1)) % all.length];
    selectTab(next.dataset.panel);
    next.focus();
  });
  await Promise.all(PANELS.map(async (p) => {
    const container = $("panel-" + p.id);
    try {
      const module = await import(new URL(p.module, new URL("./panels/", import.meta.url)).href);
      await module.mount(container);
    } catch (e) {
      replace(container, el("p", { class: "error" }, "This panel could not start: " + describe(e)));
      console.error("[frontend] panel " + p.id + " failed: " + describe(e));
    }
  }));
  document.body.dataset.ready = "true";
}

showIdentity();
showRealtime();
mountPanels();
