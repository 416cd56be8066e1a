// The page side of the bridge, injected into the top frame of every own page before its scripts run.
//
//   window.__ZARVEL__.invoke(command, args?, {headers}?) → Promise
//       args: an object of arguments, or an ArrayBuffer / typed array sent as the raw body.
//       Resolves to the JSON value (or an ArrayBuffer for a byte reply); rejects with the error
//       sentence as a plain string.
//   window.__ZARVEL__.listen(event, handler) → unlisten()
//       handler({event, payload}) for each event the native side sends to this window.
#include <string>

#include "shell/backend.hpp"

namespace zarvel::shell {

std::string make_page_script(const std::string& token) {
    static const char* const kScript = R"JS((function () {
  "use strict";
  if (window.__ZARVEL__ || location.protocol !== "zarvel:") return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.zarvel;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var token = "@TOKEN@";
  var listeners = Object.create(null);
  var nextId = 1;

  // Byte bodies cross as base64: the message channel carries no ArrayBuffer.
  function toBase64(bytes) {
    var parts = [];
    for (var i = 0; i < bytes.length; i += 0x8000)
      parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
    return btoa(parts.join(""));
  }

  function fromBase64(text) {
    var binary = atob(text);
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes.buffer;
  }

  function rawBody(args) {
    if (args instanceof ArrayBuffer) return toBase64(new Uint8Array(args));
    if (ArrayBuffer.isView(args)) return toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    return undefined;
  }

  function send(message) {
    return post(message).then(function (reply) {
      if (reply && reply.error !== undefined) throw reply.error;
      if (reply && reply.bytes64 !== undefined) return fromBase64(reply.bytes64);
      if (reply && typeof reply.json === "string") return JSON.parse(reply.json);
      return null;
    }, function (e) {
      throw String((e && e.message) || e);
    });
  }

  function fail(e) {
    return Promise.reject(String((e && e.message) || e));
  }

  // With the isolation frame in the page, every call is first filtered and sealed there; the
  // native side then takes only sealed calls.
  var isolation = window.__ZARVEL_ISOLATION__ || null;

  function invoke(cmd, args, options) {
    var headers = (options && options.headers) || null;
    if (isolation) {
      return isolation.seal(cmd, args === undefined ? null : args, headers).then(function (sealed) {
        return send({ token: token, json: JSON.stringify(sealed) });
      }, function (e) {
        throw String((e && e.message) || e);
      });
    }
    var body = rawBody(args);
    var json;
    try {
      json = JSON.stringify({
        cmd: cmd,
        args: body !== undefined || args === undefined ? null : args,
        headers: headers
      });
    } catch (e) {
      return fail(e);
    }
    var message = { token: token, json: json };
    if (body !== undefined) message.body64 = body;
    return send(message);
  }

  function listen(event, fn) {
    if (typeof fn !== "function") throw new TypeError("listen needs a function");
    var id = nextId++;
    var set = listeners[event] || (listeners[event] = new Map());
    set.set(id, fn);
    return function () { set.delete(id); };
  }

  function dispatch(event, payload) {
    var set = listeners[event];
    if (!set) return;
    Array.from(set.values()).forEach(function (fn) {
      try { fn({ event: event, payload: payload }); } catch (e) { console.error(e); }
    });
  }

  Object.defineProperty(window, "__ZARVEL__", {
    value: Object.freeze({ invoke: invoke, listen: listen, __dispatch: dispatch })
  });
})();
)JS";
    std::string script(kScript);
    const std::string marker = "@TOKEN@";
    script.replace(script.find(marker), marker.size(), token);
    return script;
}

}  // namespace zarvel::shell
