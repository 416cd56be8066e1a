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
    // The window is mapped only once the overlay is shown: write the widget again then, so that the
    // web view paints it into the now visible window.
    document.addEventListener("visibilitychange", function () {
      var hint = document.getElementById("widget-hint");
      if (!document.hidden) hint.textContent = hint.textContent;
    });
    z.invoke("game_overlay_ready").catch(function (e) { console.warn(z.describe(e)); });
  });
})();
