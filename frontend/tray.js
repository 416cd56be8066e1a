// The tray panel: the desktop state and the tray actions.
(function () {
  "use strict";
  var z = window.zarvel;

  function show(state) {
    var el = document.getElementById("state");
    if (!state) return;
    el.textContent = "Voice: " + state.voice + " · unread " + state.unread + " · notifications " +
      state.notifications + (state.paused ? " · notifications paused" : "");
  }

  function fail(e) { document.getElementById("error").textContent = z.describe(e); }

  document.addEventListener("DOMContentLoaded", function () {
    document.querySelectorAll("button[data-action]").forEach(function (button) {
      button.addEventListener("click", function () {
        z.invoke("zarvel_desktop_action", { action: button.dataset.action }).catch(fail);
      });
    });
    z.listen("zarvel-tray-state", show);
    z.invoke("zarvel_desktop_state").then(show, fail);
  });
})();
