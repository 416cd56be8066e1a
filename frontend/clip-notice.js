// The clip notice window: shows each notice for a few seconds, then tells the native side it is done.
(function () {
  "use strict";
  var z = window.zarvel;
  var timer = null;

  function show(notice) {
    if (!notice) return;
    document.getElementById("title").textContent = notice.title;
    document.getElementById("body").textContent = notice.body;
    document.getElementById("notice").hidden = false;
    if (timer) clearTimeout(timer);
    timer = setTimeout(function () {
      document.getElementById("notice").hidden = true;
      z.invoke("zarvel_clips_notice_done", { id: notice.id }).catch(function () {});
    }, 4000);
  }

  document.addEventListener("DOMContentLoaded", function () {
    z.listen("zarvel-notice", show);
    z.invoke("zarvel_clips_notice_ready").then(show, function (e) { console.warn(z.describe(e)); });
  });
})();
