// Runs the isolation page's real filter script (with the command set the build put in) against the
// filter's rules. Environment: ZARVEL_ISOLATION_FILTER_JS (the built index.js) and
// ZARVEL_COMMAND_LIST (the program that prints the command table's names).
"use strict";
const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const vm = require("node:vm");
const { execFileSync } = require("node:child_process");

function loadFilter() {
  const warnings = [];
  const window = {};
  const context = vm.createContext({
    window,
    console: { warn: (...args) => warnings.push(args), log() {}, error() {} },
    URL,
  });
  vm.runInContext(fs.readFileSync(process.env.ZARVEL_ISOLATION_FILTER_JS, "utf8"), context);
  return { hook: window.__ZARVEL_ISOLATION_HOOK__, filter: window.__ZARVEL_ISOLATION_FILTER__, warnings };
}

function tableNames() {
  const line = execFileSync(process.env.ZARVEL_COMMAND_LIST, { encoding: "utf8" });
  const m = /^const COMMANDS = new Set\((\[.*\])\);\s*$/s.exec(line);
  assert.ok(m, "the command list has its expected form");
  return JSON.parse(m[1]);
}

const REFUSED = "zarvel_isolation_refused";

test("every command of the table passes unchanged, and nothing else of that form", () => {
  const { hook, filter, warnings } = loadFilter();
  const names = tableNames();
  assert.strictEqual(names.length, 86);
  assert.deepStrictEqual([...filter.COMMANDS].sort(), [...names].sort());
  for (const name of names) {
    const message = { cmd: name, args: { a: 1 }, callback: 7, error: 8 };
    assert.strictEqual(hook(message), message, name);
  }
  for (const name of names.slice(0, 10)) {
    for (const variant of [name.toUpperCase(), name[0].toUpperCase() + name.slice(1), name + "_", " " + name]) {
      assert.strictEqual(hook({ cmd: variant, args: {} }).cmd, REFUSED, variant);
    }
  }
  assert.strictEqual(warnings.length, 40);
});

test("facility operations pass only for the listed facilities and well-formed names", () => {
  const { hook, filter } = loadFilter();
  assert.strictEqual(filter.PLUGINS.size, 15);
  const cases = [
    ["window|inner_size", true],
    ["event|listen", true],
    ["event|emit_to", true],
    ["single-instance|release", true],
    ["channel|fetch", true],
    ["updater|check", true],
    ["notification|notify", true],  // refused later by the access table, not here
    ["window|innerSize", false],
    ["window|Inner_size", false],
    ["Window|inner_size", false],
    ["shell|execute", false],
    ["fs|read_file", false],
    ["window|", false],
    ["|inner_size", false],
    ["window|inner size", false],
    ["window:inner_size", false],
    ["window|" + "a".repeat(113), true],   // 120 characters
    ["window|" + "a".repeat(114), false],  // 121 characters
  ];
  for (const [cmd, ok] of cases) {
    const message = { cmd, args: {}, callback: 1 };
    const out = hook(message);
    if (ok) {
      assert.strictEqual(out, message, cmd);
    } else {
      assert.strictEqual(out.cmd, REFUSED, cmd);
      assert.strictEqual(out.callback, 1);
      assert.notStrictEqual(out, message);
      assert.strictEqual(message.cmd, cmd, "the caller's message is not changed");
    }
  }
});

test("the link opener may open web and mail addresses only", () => {
  const { filter } = loadFilter();
  const cases = [
    [{ url: "https://example.com/a" }, true],
    [{ url: "http://example.com" }, true],
    [{ url: "HTTPS://Example.com" }, true],
    [{ url: "MailTo:someone@example.com" }, true],
    [{ url: "file:///etc/passwd" }, false],
    [{ url: "ftp://example.com" }, false],
    [{ url: "tel:+441234567" }, false],
    [{ url: "/relative/path" }, false],
    [{ url: "example.com" }, false],
    [{ url: "http:" }, false],             // begins like a web link but is no URL
    [{ url: "https://exa mple.com" }, false],
    [{ url: " https://example.com" }, false],
    [{ url: 5 }, false],
    [{}, false],
    [null, false],
    ["https://example.com", false],
  ];
  for (const [args, ok] of cases) {
    assert.strictEqual(filter.allowed("opener|open_url", args), ok, JSON.stringify(args));
  }
  for (const op of ["open_path", "reveal_item_in_dir", "open"]) {
    assert.strictEqual(filter.allowed("opener|" + op, { url: "https://example.com", path: "/tmp" }), false, op);
  }
});

test("a refused call is renamed and warned about with at most 120 characters of its name", () => {
  const { hook, warnings } = loadFilter();
  const long = "x".repeat(300);
  for (const cmd of [long, 42, null, undefined, { toString() { return "obj"; } }]) {
    assert.strictEqual(hook({ cmd, args: {} }).cmd, REFUSED);
  }
  assert.deepStrictEqual(warnings[0], ["[zarvel isolation] refused a native call:", "x".repeat(120)]);
  assert.deepStrictEqual(warnings.slice(1).map((w) => w[1]), ["42", "null", "undefined", "obj"]);
  assert.ok(warnings.every((w) => w[0] === "[zarvel isolation] refused a native call:"));
});
