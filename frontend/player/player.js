// The clip player: plays the clip named by "?clip=<file name>" from the zarclip scheme.
//
// The web view's media pipeline reads only http(s) and blob: addresses, not the program's own
// schemes, so the player reads the clip through the scheme in byte ranges and plays it from a blob.
(function () {
  "use strict";

  // The scheme answers an open-ended range with at most this many bytes.
  var CHUNK = 8 * 1024 * 1024;

  function clipUrl(name) {
    return "zarclip://localhost/" + encodeURIComponent(name);
  }

  // The whole clip as a Blob, read as consecutive open-ended ranges. A range that starts at the end
  // of the file is answered with the whole file (200): the parts read so far are then all of it.
  async function readClip(url) {
    var parts = [];
    var start = 0;
    for (;;) {
      var abort = new AbortController();
      var answer = await fetch(url, { headers: { Range: "bytes=" + start + "-" }, cache: "no-store",
                                      signal: abort.signal });
      if (answer.status === 200) {
        if (start === 0) return answer.blob();
        abort.abort();
        break;
      }
      if (answer.status !== 206) throw new Error("the clip answered " + answer.status);
      var part = await answer.blob();
      parts.push(part);
      start += part.size;
      if (part.size < CHUNK) break;
    }
    return new Blob(parts, { type: "video/mp4" });
  }

  document.addEventListener("DOMContentLoaded", function () {
    var video = document.getElementById("video");
    var error = document.getElementById("error");
    var name = new URLSearchParams(location.search).get("clip");
    if (!name) {
      error.textContent = "No clip chosen.";
      return;
    }
    video.addEventListener("error", function () {
      error.textContent = "This clip can't be played.";
    });
    readClip(clipUrl(name)).then(function (blob) {
      video.src = URL.createObjectURL(blob);
    }, function () {
      error.textContent = "This clip can't be played.";
    });
  });
})();
