// The in-game overlay page: tells the tracker it has loaded and shows its panel while interactive.
(function () {
  "use strict";
  var z = window.zarvel;

  document.addEventListener("DOMContentLoaded", function () {
    z.listen("zarvel-game-overlay-mode", function (mode) {
      var open = !!(mode && (mode.interactive || mode.open));
      document.getElementById("panel").hidden = !open;
      document.getElementById("widgets").hidden = open;
    });
    // Shift+F1 by default: the widgets drawn while the panel is closed come and go.
    z.listen("zarvel-game-overlay-toggle-widgets", function () {
      var w = document.getElementById("widgets");
      w.hidden = !w.hidden;
    });
    document.getElementById("close").addEventListener("click", function () {
      z.invoke("game_overlay_set_interactive", { on: false }).catch(function (e) { console.warn(z.describe(e)); });
    });
    z.invoke("game_overlay_ready").catch(function (e) { console.warn(z.describe(e)); });
  });
})();
