// The pages' small client of the native side: commands, events and the application's identity.
// Loaded as a classic script before each page's own script; exposes window.zarvel.
(function () {
  "use strict";

  // The shell's application facility (name and version of the program).
  var APP_NAME = "app|name";
  var APP_VERSION = "app|version";

  function bridge() {
    return window.__ZARVEL__ || null;
  }

  function invoke(command, args) {
    var b = bridge();
    if (!b) return Promise.reject("The native side of Zarvel is not reachable from this page");
    return b.invoke(command, args);
  }

  function listen(event, handler) {
    var b = bridge();
    if (!b) return function () {};
    return b.listen(event, function (e) { handler(e.payload, e.event); });
  }

  function appInfo() {
    return Promise.all([invoke(APP_NAME), invoke(APP_VERSION)]).then(function (r) {
      return { name: r[0], version: r[1] };
    });
  }

  function describe(error) {
    return typeof error === "string" ? error : String((error && error.message) || error);
  }

  window.zarvel = Object.freeze({ invoke: invoke, listen: listen, appInfo: appInfo, describe: describe });
})();
