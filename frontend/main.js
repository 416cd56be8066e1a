// The main window's page: the product name and version from the shell, a place for the features'
// controls, a form to run any command by hand and a log of the events the native side sends.
(function () {
  "use strict";
  var z = window.zarvel;

  var EVENTS = [
    "oauth_callback", "zarvel-realtime-status", "zarvel-realtime-event", "zarvel-clip-recording",
    "zarvel-clip-saved", "zarvel-clip-failed", "zarvel-game-detected", "zarvel-game-stopped",
    "zarvel-activity-scan", "zarvel-game-overlay-mode", "zarvel-desktop-action", "zarvel-tray-state",
    "zarvel-notification-open", "zarvel-ptt", "zarvel-toggle-mute", "zarvel-toggle-deafen"
  ];
  var COMMON_COMMANDS = [
    "zarvel_get_session", "zarvel_core_origin", "zarvel_clips_status", "zarvel_clips_list",
    "zarvel_media_devices", "detect_running_games", "zarvel_room_catalog", "game_overlay_status",
    "zarvel_desktop_state", "zarvel_native_rtc_status", "zarvel_list_share_sources"
  ];

  function $(id) { return document.getElementById(id); }

  function showIdentity() {
    z.appInfo().then(function (info) {
      $("product").textContent = info.name;
      $("version").textContent = "version " + info.version;
      document.title = info.name;
    }, function (e) {
      $("version").textContent = "version unavailable: " + z.describe(e);
      $("version").className = "error";
    });
  }

  function runCommand() {
    var out = $("result");
    var command = $("command").value.trim();
    var args;
    try {
      args = JSON.parse($("args").value || "{}");
    } catch (e) {
      out.className = "error";
      out.textContent = "The arguments are not JSON: " + z.describe(e);
      return;
    }
    out.className = "muted";
    out.textContent = "Running " + command + "…";
    z.invoke(command, args).then(function (value) {
      out.className = "";
      if (value instanceof ArrayBuffer) out.textContent = value.byteLength + " bytes";
      else out.textContent = JSON.stringify(value, null, 2);
    }, function (e) {
      out.className = "error";
      out.textContent = z.describe(e);
    });
  }

  function logEvent(payload, event) {
    var log = $("events");
    var line = new Date().toLocaleTimeString() + "  " + event + "  " + JSON.stringify(payload) + "\n";
    log.textContent = (line + log.textContent).slice(0, 20000);
  }

  document.addEventListener("DOMContentLoaded", function () {
    var list = $("known-commands");
    COMMON_COMMANDS.forEach(function (name) {
      var option = document.createElement("option");
      option.value = name;
      list.appendChild(option);
    });
    $("run").addEventListener("click", runCommand);
    $("clear-events").addEventListener("click", function () { $("events").textContent = ""; });
    EVENTS.forEach(function (name) { z.listen(name, logEvent); });
    showIdentity();
  });
})();
