// The in-game overlay page: tells the tracker it has loaded and shows its panel while interactive.
(function () {
  "use strict";
  var z = window.zarvel;

  document.addEventListener("DOMContentLoaded", function () {
    z.listen("zarvel-game-overlay-mode", function (mode) {
      var open = !!(mode && (mode.interactive || mode.open));
      document.getElementById("panel").hidden = !open;
      document.getElementById("mode").textContent = JSON.stringify(mode);
    });
    z.invoke("game_overlay_ready").catch(function (e) { console.warn(z.describe(e)); });
  });
})();
