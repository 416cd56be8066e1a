// The Share tab: the screens and windows that can be shared, each with a picture of it, and a live
// share session of the chosen one (frames pulled at the session's pace, with its counters).
import { call, el, replace } from "../ui.js";

export async function mount(container) {
  const list = el("ul", { class: "list share-sources", id: "share-sources" });
  const refresh = el("button", { id: "share-refresh" }, "List sources");
  const live = el("img", { id: "share-live", class: "share-live", alt: "" });
  const facts = el("dl", { class: "facts", id: "share-stats" });
  const stop = el("button", { id: "share-stop", class: "secondary", disabled: true }, "Stop sharing");
  let session = null;
  let timer = null;

  async function endSession() {
    if (timer) clearTimeout(timer);
    timer = null;
    if (session) await call("zarvel_stop_screen_share_session", { sessionId: session.sessionId }).catch(() => {});
    session = null;
    stop.disabled = true;
  }

  async function pull() {
    if (!session) return;
    const id = session.sessionId;
    try {
      const frame = await call("zarvel_get_screen_share_session_frame", { sessionId: id });
      if (session && session.sessionId === id) live.src = frame.dataUrl;
      const stats = await call("zarvel_screen_share_session_stats", { sessionId: id });
      replace(facts, ...[["Captured", stats.capturedFrames], ["Delivered", stats.deliveredFrames],
                         ["Blank", stats.blankFrames], ["Missed deadlines", stats.missedDeadlines],
                         ["Last capture", stats.lastCaptureMs + " ms"], ["Last error", stats.lastError || "none"]]
        .flatMap(([k, v]) => [el("dt", {}, k), el("dd", {}, String(v))]));
    } catch (_) {}
    if (session && session.sessionId === id) timer = setTimeout(pull, 200);
  }

  async function share(source, button) {
    await endSession();
    session = await call("zarvel_start_screen_share_session",
                         { request: { sourceId: source.id, kind: source.kind, maxWidth: 960, frameRate: 5 } }, button);
    stop.disabled = false;
    pull();
  }

  async function load() {
    const sources = await call("zarvel_list_share_sources", {}, refresh);
    replace(list, ...sources.map((source) => {
      const picture = el("img", { class: "share-thumb", alt: "" });
      const button = el("button", { class: "secondary", onclick: () => share(source, button).catch(() => {}) }, "Share");
      const item = el("li", { "data-source": source.id }, picture,
                      el("div", {}, el("strong", {}, source.title), " ",
                         el("span", { class: "tag" }, source.appName), " ",
                         el("span", { class: "muted" }, source.width + "×" + source.height)),
                      button);
      call("zarvel_capture_share_frame", { request: { sourceId: source.id, kind: source.kind, maxWidth: 320, maxHeight: 180 } })
        .then((frame) => { picture.src = frame.dataUrl; }).catch(() => {});
      return item;
    }));
  }

  refresh.addEventListener("click", () => load().catch(() => {}));
  stop.addEventListener("click", () => endSession().catch(() => {}));
  replace(container,
          el("div", { class: "columns" },
             el("div", { class: "card" }, el("h2", {}, "Screens and windows"), el("div", { class: "row" }, refresh), list),
             el("div", { class: "card" }, el("h2", {}, "Live share"), live, el("div", { class: "row" }, stop), facts)));
  load().catch(() => {});
}
