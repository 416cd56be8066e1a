// The clip player: plays the clip named by "?clip=<file name>" through the zarclip scheme.
(function () {
  "use strict";

  function clipUrl(name) {
    return "zarclip://localhost/" + encodeURIComponent(name);
  }

  document.addEventListener("DOMContentLoaded", function () {
    var video = document.getElementById("video");
    var name = new URLSearchParams(location.search).get("clip");
    if (!name) {
      document.getElementById("error").textContent = "No clip chosen.";
      return;
    }
    video.addEventListener("error", function () {
      document.getElementById("error").textContent = "This clip can't be played.";
    });
    video.src = clipUrl(name);
  });
})();
