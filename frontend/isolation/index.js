// The isolation filter. Every call a page makes to the native side passes through here first: a call
// that may pass is answered unchanged; any other call gets a command name that no handler has, so
// that it fails at once instead of leaving its caller waiting.
(function (root) {
  "use strict";

  // @ZARVEL_COMMANDS@

  // The shell facilities a page call may address.
  const PLUGINS = new Set([
    "app", "event", "image", "menu", "path", "resources", "tray", "webview", "window",
    "notification", "opener", "process", "single-instance", "updater", "channel",
  ]);
  const REFUSED = "zarvel_isolation_refused";
  const WEB_LINK = /^(?:https?|mailto):/i;
  // A facility operation: "<facility>|<operation>".
  const OPERATION = /^([A-Za-z0-9_-]+)\|([a-z0-9_]+)$/;
  const MAX_NAME = 120;

  function absoluteUrl(text) {
    try {
      new URL(text);
      return true;
    } catch (e) {
      return false;
    }
  }

  function allowed(cmd, args) {
    if (typeof cmd !== "string" || cmd.length > MAX_NAME) return false;
    if (COMMANDS.has(cmd)) return true;
    const m = OPERATION.exec(cmd);
    if (!m || !PLUGINS.has(m[1])) return false;
    if (m[1] === "opener") {
      // Only web and mail links, never local files, folders or other schemes.
      if (m[2] !== "open_url") return false;
      if (args === null || typeof args !== "object") return false;
      const url = args.url;
      return typeof url === "string" && WEB_LINK.test(url) && absoluteUrl(url);
    }
    return true;
  }

  function nameText(cmd) {
    try {
      return String(cmd).slice(0, MAX_NAME);
    } catch (e) {
      return "(unnamed)";
    }
  }

  function hook(message) {
    if (allowed(message.cmd, message.args)) return message;
    console.warn("[zarvel isolation] refused a native call:", nameText(message.cmd));
    return Object.assign({}, message, { cmd: REFUSED });
  }

  Object.defineProperty(root, "__ZARVEL_ISOLATION_HOOK__", { value: hook });
  Object.defineProperty(root, "__ZARVEL_ISOLATION_FILTER__", {
    value: Object.freeze({ allowed: allowed, COMMANDS: COMMANDS, PLUGINS: PLUGINS, REFUSED: REFUSED, WEB_LINK: WEB_LINK }),
  });
})(typeof window !== "undefined" ? window : globalThis);
