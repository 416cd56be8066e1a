// The Rooms tab: the small player rooms for the detected or a chosen game, and the matcher that
// picks the best room under region, style and tag filters.
import { call, el, field, replace, subscribe } from "../ui.js";

let games = new Set();

function roomItem(room, chosen) {
  return el("li", { class: chosen ? "chosen" : "", "data-room": room.id },
    el("strong", {}, room.title), " ", el("span", { class: "muted" }, "· " + room.gameId),
    el("div", { class: "muted" }, room.subtitle),
    el("div", {}, room.tags.map((t) => el("span", { class: "tag" }, t))),
    el("div", { class: "muted" },
       "Region " + room.region + " · " + room.style + " · up to " + room.capacity + " players · " +
       room.onlineCount + " online · " + room.safetyLevel + (room.voiceFirst ? " · voice first" : "")));
}

function detectedText(id) {
  return id ? "Detected game: " + id : "No running game detected.";
}

export function mount(container) {
  const game = el("select", { id: "rooms-game" }, el("option", { value: "" }, "The detected game"));
  const show = el("button", { id: "rooms-show" }, "Show rooms");
  const detected = el("p", { id: "rooms-detected", class: "muted" });
  const list = el("ul", { id: "rooms-list", class: "list" });

  const region = field("Region (eu, any…)", { id: "match-region" });
  const style = field("Style (casual, ranked…)", { id: "match-style" });
  const tags = field("Tags, separated by commas", { id: "match-tags" });
  const match = el("button", { id: "match-submit", type: "submit" }, "Find the best room");
  const reason = el("p", { id: "match-reason", class: "muted" });
  const matched = el("ul", { id: "match-room", class: "list" });
  const form = el("form", { id: "match-form" }, region.row, style.row, tags.row, match);

  function learnGames(rooms) {
    for (const r of rooms) {
      if (games.has(r.gameId)) continue;
      games.add(r.gameId);
      game.append(el("option", { value: r.gameId }, r.gameId));
    }
  }

  async function catalog(control) {
    const args = game.value ? { gameId: game.value } : {};
    try {
      const answer = await call("zarvel_room_catalog", args, control);
      learnGames(answer.rooms);
      detected.textContent = detectedText(answer.detectedGameId);
      replace(list, answer.rooms.length ? answer.rooms.map((r) => roomItem(r, false))
                                        : el("li", { class: "muted" }, "No rooms for this game."));
    } catch (_) {
      // shown beside the button
    }
  }

  show.addEventListener("click", () => catalog(show));
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const request = {};
    if (game.value) request.gameId = game.value;
    if (region.input.value.trim()) request.region = region.input.value.trim();
    if (style.input.value.trim()) request.style = style.input.value.trim();
    const t = tags.input.value.split(",").map((s) => s.trim()).filter((s) => s);
    if (t.length) request.tags = t;
    try {
      const answer = await call("zarvel_match_room", { request }, match);
      detected.textContent = detectedText(answer.detectedGameId);
      reason.textContent = answer.reason;
      replace(matched, answer.room ? roomItem(answer.room, true) : null);
    } catch (_) {
      // shown beside the button
    }
  });

  container.append(el("div", { class: "columns" },
    el("div", { class: "card" }, el("h2", {}, "Rooms"),
       el("div", { class: "row" }, game, show), detected, list),
    el("div", { class: "card" }, el("h2", {}, "Matcher"), form, reason, matched)));

  // The detected game is looked up only for a signed-in user: ask again when the account changes.
  subscribe("session", () => catalog(null));
}
