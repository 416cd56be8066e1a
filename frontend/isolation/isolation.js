// The isolation frame's relay. The main frame posts each outgoing call here; the call passes the
// filter hook and is then sealed with AES-256-GCM under this start's key and a fresh 12-byte nonce.
// Only sealed calls reach the native side, which opens them with the same key.
//
// Messages (structured clones):
//   main frame -> here:  {zarvelIsolation: "call", id, cmd, args, headers}
//   here -> main frame:  {zarvelIsolation: "ready"}
//                        {zarvelIsolation: "sealed", id, cmd, sealed: {nonce, data}}   (base64)
//                        {zarvelIsolation: "failed", id, error}
// The sealed plaintext is the JSON text of {cmd, args, headers} (a raw body: args null and the bytes
// in "body", base64).
(function () {
  "use strict";
  const MAIN_ORIGIN = "@ZARVEL_MAIN_ORIGIN@";
  const subtle = globalThis.crypto.subtle;

  function fromBase64(text) {
    const bin = atob(text);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  function toBase64(bytes) {
    let bin = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(bin);
  }

  const key = (function () {
    const raw = fromBase64("@ZARVEL_CALL_KEY@");
    const imported = subtle.importKey("raw", raw, { name: "AES-GCM" }, false, ["encrypt"]);
    return imported.then(function (k) {
      raw.fill(0);
      return k;
    });
  })();

  function rawBody(args) {
    if (args instanceof ArrayBuffer) return new Uint8Array(args);
    if (ArrayBuffer.isView(args)) return new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    return null;
  }

  async function seal(message) {
    const body = rawBody(message.args);
    const plain = { cmd: message.cmd, args: body ? null : message.args, headers: message.headers || null };
    if (body) plain.body = toBase64(body);
    const nonce = globalThis.crypto.getRandomValues(new Uint8Array(12));
    const data = new TextEncoder().encode(JSON.stringify(plain));
    const sealed = await subtle.encrypt({ name: "AES-GCM", iv: nonce }, await key, data);
    return { nonce: toBase64(nonce), data: toBase64(new Uint8Array(sealed)) };
  }

  function isCall(d) {
    return d !== null && typeof d === "object" && d.zarvelIsolation === "call" && typeof d.id === "number";
  }

  window.addEventListener("message", function (event) {
    if (event.origin !== MAIN_ORIGIN || event.source !== window.parent) return;
    const d = event.data;
    if (!isCall(d)) return;
    const reply = function (m) {
      window.parent.postMessage(m, MAIN_ORIGIN);
    };
    Promise.resolve()
      .then(function () {
        return window.__ZARVEL_ISOLATION_HOOK__({ cmd: d.cmd, args: d.args, headers: d.headers });
      })
      .then(function (prepared) {
        return seal(prepared).then(function (sealed) {
          reply({ zarvelIsolation: "sealed", id: d.id, cmd: prepared.cmd, sealed: sealed });
        });
      })
      .catch(function (e) {
        reply({ zarvelIsolation: "failed", id: d.id, error: String((e && e.message) || e) });
      });
  });

  const ready = setInterval(function () {
    if (typeof window.__ZARVEL_ISOLATION_HOOK__ !== "function") return;
    clearInterval(ready);
    window.parent.postMessage({ zarvelIsolation: "ready" }, MAIN_ORIGIN);
  }, 50);
})();
