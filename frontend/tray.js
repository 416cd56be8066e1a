// The tray panel: the desktop state the main window last pushed and the quick-menu actions.
(function () {
  "use strict";
  var z = window.zarvel;
  var VOICE = {
    idle: "Not in voice", muted: "Microphone muted", speaking: "Speaking", deafened: "Audio deafened",
    connected: "Voice connected"
  };

  function $(id) { return document.getElementById(id); }

  function show(state) {
    if (!state) return;
    $("state-voice").textContent = VOICE[state.voice] || state.voice;
    $("state-unread").textContent = String(state.unread);
    $("state-notifications").textContent = state.notifications + (state.paused ? " (paused)" : "");
    $("action-pause-notifications").textContent = state.paused ? "Resume notifications" : "Pause notifications";
    var inVoice = state.voice !== "idle";
    $("action-toggle-mute").disabled = !inVoice;
    $("action-toggle-deafen").disabled = !inVoice;
    $("action-toggle-mute").textContent = state.voice === "muted" ? "Unmute" : "Mute";
    $("action-toggle-deafen").textContent = state.voice === "deafened" ? "Undeafen" : "Deafen";
  }

  function fail(e) { $("error").textContent = z.describe(e); }

  function refresh() {
    $("error").textContent = "";
    z.invoke("zarvel_desktop_state").then(show, fail);
  }

  document.addEventListener("DOMContentLoaded", function () {
    document.querySelectorAll("button[data-action]").forEach(function (button) {
      button.addEventListener("click", function () {
        $("error").textContent = "";
        z.invoke("zarvel_desktop_action", { action: button.dataset.action }).catch(fail);
      });
    });
    z.listen("zarvel-tray-state", show);
    z.listen("zarvel-tray-open", refresh);
    refresh();
  });
})();
