// Runs the main frame's script and the served isolation page in two sandboxes wired like a page and
// its cross-origin frame, seals the calls read from the third argument through
// window.__ZARVEL_ISOLATION__.seal, and prints one JSON line per call: {id, cmd, sealed} or {id, error}.
// Arguments: the main frame script, the isolation page's HTML, the calls (JSON).
"use strict";
const fs = require("node:fs");
const vm = require("node:vm");
const { webcrypto } = require("node:crypto");

const mainScript = fs.readFileSync(process.argv[2], "utf8");
const html = fs.readFileSync(process.argv[3], "utf8");
const calls = JSON.parse(fs.readFileSync(process.argv[4], "utf8"));
const MAIN_ORIGIN = "zarvel://localhost";

function sandbox(window, extra) {
  return vm.createContext(Object.assign({
    window, URL, TextEncoder, atob, btoa, setInterval, clearInterval, crypto: webcrypto,
    console: { warn() {}, log() {}, error() {} },
  }, extra));
}

const mainListeners = [];
const frameListeners = [];
const mainWindow = { addEventListener: (t, fn) => t === "message" && mainListeners.push(fn) };
const frameWindow = { addEventListener: (t, fn) => t === "message" && frameListeners.push(fn) };
let isolationOrigin = null;

// What the main frame sees of the frame, and the frame of its parent.
const frameProxy = {
  postMessage(data, targetOrigin) {
    if (targetOrigin !== isolationOrigin) throw new Error("posted to " + targetOrigin);
    const event = { origin: MAIN_ORIGIN, source: parentProxy, data: structuredClone(data) };
    setImmediate(() => frameListeners.forEach((fn) => fn(event)));
  },
};
const parentProxy = {
  postMessage(data, targetOrigin) {
    if (targetOrigin !== MAIN_ORIGIN) throw new Error("posted to " + targetOrigin);
    const event = { origin: isolationOrigin, source: frameProxy, data: structuredClone(data) };
    setImmediate(() => mainListeners.forEach((fn) => fn(event)));
  },
};
frameWindow.parent = parentProxy;

const document = {
  // The calls below are made once the page has loaded.
  readyState: "complete",
  createElement(tag) {
    if (tag !== "iframe") throw new Error(tag);
    const el = { style: {}, contentWindow: frameProxy };
    return el;
  },
  documentElement: {
    appendChild(el) {
      if (el.style.display !== "none") throw new Error("the isolation frame must be hidden");
      isolationOrigin = new URL(el.src).protocol + "//localhost";
      if (el.src !== isolationOrigin + "/index.html") throw new Error("frame src " + el.src);
      const ctx = sandbox(frameWindow, {});
      for (const s of html.matchAll(/<script nonce="[^"]+">([\s\S]*?)<\/script>/g)) vm.runInContext(s[1], ctx);
    },
  },
};
const mainCtx = sandbox(mainWindow, { document });
vm.runInContext(mainScript, mainCtx);

(async () => {
  const isolation = mainWindow.__ZARVEL_ISOLATION__;
  const results = await Promise.all(calls.map((c) =>
    isolation.seal(c.cmd, c.args, c.headers).then((s) => ({ id: c.id, cmd: s.cmd, sealed: s.sealed }),
                                                 (e) => ({ id: c.id, error: e }))));
  for (const r of results) process.stdout.write(JSON.stringify(r) + "\n");
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
