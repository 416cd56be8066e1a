// The Share tab: the screens and windows that can be shared, each with a picture of it, and a live
// share session of the chosen one (frames pulled at the session's pace, with its counters); and the
// local preview of a chosen window (or the test pattern) as the preview program shows it.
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

  // The local preview. Each listed source is good for one start within 60 s, so the list is made
  // again after every start; the preview is ended after the listing's maxSeconds.
  const previewList = el("ul", { class: "list", id: "preview-sources" });
  const previewRefresh = el("button", { id: "preview-refresh" }, "List preview sources");
  const previewNote = el("p", { class: "muted", id: "preview-note" });
  const previewPicture = el("img", { id: "preview-picture", class: "share-live", alt: "" });
  const previewFacts = el("dl", { class: "facts", id: "preview-status" });
  const previewStop = el("button", { id: "preview-stop", class: "secondary", disabled: true }, "Stop preview");
  let previewSeconds = 10;
  let polling = null;
  let ending = null;

  function showPreview(status) {
    if (status.picture) previewPicture.src = status.picture;
    const size = status.width ? status.width + "×" + status.height : "—";
    replace(previewFacts, ...[["State", status.state], ["Source", status.source || "—"], ["Size", size],
                              ["Pictures", status.frames || 0], ["Error", status.error || "none"]]
      .flatMap(([k, v]) => [el("dt", {}, k), el("dd", {}, String(v))]));
    const live = status.state === "starting" || status.state === "running";
    previewStop.disabled = !live;
    if (!live) {
      if (ending) clearTimeout(ending);
      ending = null;
    }
  }

  async function pollPreview() {
    polling = null;
    try {
      showPreview(await call("zarvel_media_preview_status"));
    } catch (_) {}
    if (!previewStop.disabled) polling = setTimeout(pollPreview, 250);
  }

  async function stopPreview() {
    if (ending) clearTimeout(ending);
    ending = null;
    showPreview(await call("zarvel_media_preview_stop", {}, previewStop));
  }

  async function loadPreviewSources() {
    const listing = await call("zarvel_media_preview_sources", {}, previewRefresh);
    previewSeconds = listing.maxSeconds || 10;
    previewNote.textContent = listing.available
      ? "Choose a window to see what would be shared (about " + previewSeconds + " s)."
      : "The preview program of this build is not ready.";
    replace(previewList, ...listing.sources.map((source) => {
      const button = el("button", { class: "secondary", onclick: () => startPreview(source, button).catch(() => {}) },
                        "Preview");
      return el("li", { "data-preview-source": source.id }, el("strong", {}, source.title), " ", button);
    }));
  }

  async function startPreview(source, button) {
    showPreview(await call("zarvel_media_preview_start", { sourceId: source.id, codec: "h264", audio: false }, button));
    if (ending) clearTimeout(ending);
    ending = setTimeout(() => stopPreview().catch(() => {}), previewSeconds * 1000);
    if (!polling) pollPreview();
    loadPreviewSources().catch(() => {});
  }

  previewRefresh.addEventListener("click", () => loadPreviewSources().catch(() => {}));
  previewStop.addEventListener("click", () => stopPreview().catch(() => {}));
  refresh.addEventListener("click", () => load().catch(() => {}));
  stop.addEventListener("click", () => endSession().catch(() => {}));
  replace(container,
          el("div", { class: "columns" },
             el("div", { class: "card" }, el("h2", {}, "Screens and windows"), el("div", { class: "row" }, refresh), list),
             el("div", { class: "card" }, el("h2", {}, "Live share"), live, el("div", { class: "row" }, stop), facts),
             el("div", { class: "card" }, el("h2", {}, "Local preview"), el("div", { class: "row" }, previewRefresh),
                previewNote, previewList, previewPicture, el("div", { class: "row" }, previewStop), previewFacts)));
  load().catch(() => {});
  loadPreviewSources().catch(() => {});
  call("zarvel_media_preview_status").then(showPreview).catch(() => {});
}
