// The Devices tab: the system's microphones and speakers as the native side lists them.
import { call, el, replace } from "../ui.js";

function deviceList(id, entries) {
  return el("ul", { id, class: "list" },
    entries.length ? entries.map((d) => el("li", { "data-device": d.id },
                                           el("strong", {}, d.label), d.isDefault ? " (default)" : "",
                                           el("div", { class: "muted" }, d.id)))
                   : el("li", { class: "muted" }, "None found."));
}

export async function loadDevices(control) {
  return call("zarvel_media_devices", {}, control);
}

export function mount(container) {
  const refresh = el("button", { id: "devices-refresh", class: "secondary" }, "Look again");
  const body = el("div", { id: "devices-body" });
  const source = el("p", { class: "muted" });

  async function load() {
    try {
      const list = await loadDevices(refresh);
      source.textContent = "Listed by " + list.source + ".";
      replace(body, el("h3", {}, "Microphones"), deviceList("devices-inputs", list.audioInputs),
              el("h3", {}, "Speakers and headsets"), deviceList("devices-outputs", list.audioOutputs));
    } catch (_) {
      // shown beside the button
    }
  }
  refresh.addEventListener("click", load);
  container.append(el("div", { class: "card" }, el("h2", {}, "Audio devices"), refresh, source, body));
  load();
}
