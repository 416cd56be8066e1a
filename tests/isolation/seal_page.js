// Runs the isolation page as served (the HTML file given as argument) in a frame-like sandbox, posts
// it the calls read as JSON from the second argument, and prints what the page posts back to the
// main frame, one JSON line per message. Node's WebCrypto does the sealing, as the page's does.
// Calls marked "ignored" must come first: any answer to them would show before the last awaited one.
"use strict";
const fs = require("node:fs");
const vm = require("node:vm");
const { webcrypto } = require("node:crypto");

const html = fs.readFileSync(process.argv[2], "utf8");
const calls = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
const scripts = [...html.matchAll(/<script nonce="([^"]+)">([\s\S]*?)<\/script>/g)];
if (scripts.length !== 2) throw new Error("expected two inline scripts, found " + scripts.length);

const listeners = [];
const posted = [];
const parent = { postMessage: (data, origin) => posted.push({ data, origin }) };
const window = { parent, addEventListener: (type, fn) => type === "message" && listeners.push(fn) };
const context = vm.createContext({
  window, URL, TextEncoder, atob, btoa, setInterval, clearInterval, crypto: webcrypto,
  console: { warn: (...a) => posted.push({ warning: a }), log() {}, error() {} },
});
for (const s of scripts) vm.runInContext(s[2], context);

function toBytes(v) {
  return v && v.$bytes ? Uint8Array.from(v.$bytes) : v;
}

function waitFor(pred) {
  return new Promise((resolve) => {
    const t = setInterval(() => {
      if (pred()) {
        clearInterval(t);
        resolve();
      }
    }, 5);
  });
}

(async () => {
  await waitFor(() => posted.some((p) => p.data && p.data.zarvelIsolation === "ready"));
  let expected = 0;
  for (const c of calls) {
    const event = {
      origin: c.origin || "zarvel://localhost",
      source: c.foreignSource ? {} : parent,
      data: { zarvelIsolation: "call", id: c.id, cmd: c.cmd, args: toBytes(c.args), headers: c.headers },
    };
    if (!c.ignored) expected++;
    for (const fn of listeners) fn(event);
  }
  await waitFor(() => posted.filter((p) => p.data && p.data.id !== undefined).length >= expected);
  for (const p of posted) process.stdout.write(JSON.stringify(p) + "\n");
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
