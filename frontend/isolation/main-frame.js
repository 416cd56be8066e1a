// The main frame's side of the isolation page, for the shell to inject into each own page: it loads
// the isolation page into a hidden frame and hands it each outgoing call; the frame answers with the
// call sealed under this start's key, which is what the page then sends to the native side.
//
//   window.__ZARVEL_ISOLATION__.seal(cmd, args, headers) → Promise<{cmd, sealed: {nonce, data}}>
//       rejects with the frame's error text when the call could not be sealed.
(function () {
  "use strict";
  if (window.__ZARVEL_ISOLATION__) return;
  const ORIGIN = "@ZARVEL_ISOLATION_ORIGIN@";
  const pending = new Map();
  let frame = null;
  let ready = null;
  let nextId = 1;

  function start() {
    if (ready) return ready;
    ready = new Promise(function (resolve) {
      window.addEventListener("message", function (event) {
        if (event.origin !== ORIGIN || !frame || event.source !== frame.contentWindow) return;
        const d = event.data;
        if (d === null || typeof d !== "object") return;
        if (d.zarvelIsolation === "ready") {
          resolve();
          return;
        }
        const p = pending.get(d.id);
        if (!p) return;
        pending.delete(d.id);
        if (d.zarvelIsolation === "sealed") p.resolve({ cmd: d.cmd, sealed: d.sealed });
        else p.reject(String(d.error));
      });
      frame = document.createElement("iframe");
      frame.style.display = "none";
      frame.src = ORIGIN + "/index.html";
      // A frame added while the page loads holds the page's own load until it has loaded too: calls
      // made that early wait for the page instead.
      const attach = function () { (document.body || document.documentElement).appendChild(frame); };
      if (document.readyState === "complete") attach();
      else window.addEventListener("load", attach, { once: true });
    });
    return ready;
  }

  function seal(cmd, args, headers) {
    return start().then(function () {
      return new Promise(function (resolve, reject) {
        const id = nextId++;
        pending.set(id, { resolve: resolve, reject: reject });
        frame.contentWindow.postMessage(
          { zarvelIsolation: "call", id: id, cmd: cmd, args: args, headers: headers || null }, ORIGIN);
      });
    });
  }

  Object.defineProperty(window, "__ZARVEL_ISOLATION__", { value: Object.freeze({ seal: seal }) });
})();
