// The clip player: plays the clip named by "?clip=<file name>" from the zarclip scheme.
//
// The web view's media pipeline reads only http(s) and blob: addresses, not the program's own
// schemes, so the clip reaches the <video> through Media Source: the player reads the clip's movie
// box, then feeds it a second or so at a time from ranged reads, a little ahead of the playing
// position, and lets go of what lies well behind it. Playing starts after the first stretch has
// arrived, and only a window of the clip is held at any time.
import { ClipError, findMovie, fragmentRanges, initSegment, mediaSegment, parseMovie, partData, planFragments } from "./mp4.js";

const AHEAD = 20;   // seconds fed ahead of the playing position
const BEHIND = 10;  // seconds kept behind it

function clipUrl(name) {
  return "zarclip://localhost/" + encodeURIComponent(name);
}

// Reads bytes start..end (inclusive) of the clip; fewer when the clip ends before `end`. The page
// can't see the clip's size (the answer's Content-Range is not exposed to it), so a read that starts
// at or past the end, which the scheme answers with the whole clip (200), is broken off at once.
async function readRange(url, start, end) {
  const abort = new AbortController();
  const answer = await fetch(url, { headers: { Range: "bytes=" + start + "-" + end }, cache: "no-store",
                                    signal: abort.signal });
  if (answer.status !== 206) {
    abort.abort();
    throw new ClipError(answer.status === 200 ? "the clip ends before its movie box" : "the clip answered " + answer.status);
  }
  return new Uint8Array(await answer.arrayBuffer());
}

async function readExactly(url, start, end) {
  const bytes = await readRange(url, start, end);
  if (bytes.byteLength !== end - start + 1) throw new ClipError("the clip changed while it was read");
  return bytes;
}

function waitFor(target, event) {
  return new Promise((resolve) => target.addEventListener(event, resolve, { once: true }));
}

class Feeder {
  constructor(video, url, movie, onerror) {
    this.video = video;
    this.onerror = onerror;
    this.url = url;
    this.movie = movie;
    this.fragments = planFragments(movie);
    this.next = 0;
    this.sequence = 1;
    this.frameTicks = 0;  // that of the video description fed last
    this.wake = null;
    this.source = new MediaSource();
    this.buffers = new Map();
    for (const e of ["timeupdate", "seeking", "playing", "waiting"]) video.addEventListener(e, () => this.poke());
    video.addEventListener("seeking", () => this.seeked());
  }

  async start() {
    this.video.src = URL.createObjectURL(this.source);
    await waitFor(this.source, "sourceopen");
    this.source.duration = this.movie.duration;
    // Every track's buffer exists before the first segment arrives.
    for (const track of this.movie.tracks) {
      const type = (track.kind === "video" ? "video" : "audio") + '/mp4; codecs="' + track.codec + '"';
      if (!MediaSource.isTypeSupported(type)) throw new ClipError("this web view can't play " + type);
      this.buffers.set(track, this.source.addSourceBuffer(type));
    }
    for (const [track, buffer] of this.buffers) await this.append(buffer, initSegment(track));
    this.run().catch(this.onerror);
  }

  poke() {
    if (this.wake) this.wake();
  }

  // The stretch that holds the time t.
  fragmentAt(t) {
    let n = 0;
    while (n + 1 < this.fragments.length && this.fragments[n + 1].start <= t) ++n;
    return n;
  }

  // A jump outside what is buffered feeds again from the stretch that holds the new position.
  seeked() {
    const t = this.video.currentTime;
    if (this.buffered(t)) return;
    this.next = this.fragmentAt(t);
    this.poke();
  }

  buffered(t) {
    for (const buffer of this.buffers.values()) {
      let inside = false;
      for (let i = 0; i < buffer.buffered.length; ++i)
        if (buffer.buffered.start(i) <= t && t < buffer.buffered.end(i)) inside = true;
      if (!inside) return false;
    }
    return true;
  }

  async append(buffer, bytes) {
    for (;;) {
      try {
        buffer.appendBuffer(bytes);
        await waitFor(buffer, "updateend");
        return;
      } catch (e) {
        // Full: let go of more of what lies behind, or wait for the position to move on.
        if (e.name !== "QuotaExceededError") throw e;
        if (!(await this.evict(2))) await this.sleep(500);
      }
    }
  }

  // Removes what lies more than `behind` seconds before the playing position, whole stretches only,
  // never one whose pictures reach the playing position (a still screen's picture lasts long, and the
  // web view forgets the time that a removed picture covered); whether anything went.
  async evict(behind) {
    const t = this.video.currentTime;
    let k = 0;
    for (let j = 1; j <= this.fragmentAt(t); ++j) {
      if (this.fragments[j].start > t - behind || this.fragments[j - 1].reach > t) break;
      k = j;
    }
    const until = this.fragments[k].start;
    let removed = false;
    for (const buffer of this.buffers.values()) {
      if (buffer.buffered.length && buffer.buffered.start(0) < until - 0.5) {
        buffer.remove(0, until);
        await waitFor(buffer, "updateend");
        removed = true;
      }
    }
    return removed;
  }

  sleep(ms) {
    return new Promise((resolve) => {
      const timer = setTimeout(resolve, ms);
      this.wake = () => { clearTimeout(timer); this.wake = null; resolve(); };
    });
  }

  async run() {
    for (;;) {
      await this.evict(BEHIND);
      if (this.next >= this.fragments.length) {
        if (this.source.readyState === "open" && ![...this.buffers.values()].some((b) => b.updating)) this.source.endOfStream();
        await this.sleep(1000);
        continue;
      }
      const fragment = this.fragments[this.next];
      if (fragment.start > this.video.currentTime + AHEAD) {
        await this.sleep(1000);
        continue;
      }
      const index = this.next;
      const pieces = [];
      for (const r of fragmentRanges(fragment))
        pieces.push({ start: r.start, bytes: await readExactly(this.url, r.start, r.end - 1) });
      if (this.next !== index) continue;  // a seek moved the feeding elsewhere meanwhile
      for (const part of fragment.parts) {
        if (part.track.kind === "video" && fragment.frameTicks !== this.frameTicks) {
          // A still screen in this stretch, or the stretch after it: the video description changes
          // (the web view's decoder starts afresh).
          await this.append(this.buffers.get(part.track), initSegment(part.track, fragment.frameTicks));
          this.frameTicks = fragment.frameTicks;
        }
        await this.append(this.buffers.get(part.track),
                          mediaSegment(part.track, this.sequence++, part.first, part.count, partData(part, pieces)));
      }
      if (this.next === index) this.next = index + 1;
    }
  }
}

// Opens the clip: finds and reads its movie box, then starts feeding the <video>.
async function play(video, name, onerror) {
  const url = clipUrl(name);
  const where = await findMovie((start, end) => readRange(url, start, end), Number.MAX_SAFE_INTEGER);
  const movie = parseMovie(await readExactly(url, where.offset, where.offset + where.size - 1));
  await new Feeder(video, url, movie, onerror).start();
}

document.addEventListener("DOMContentLoaded", () => {
  const video = document.getElementById("video");
  const error = document.getElementById("error");
  const name = new URLSearchParams(location.search).get("clip");
  if (!name) {
    error.textContent = "No clip chosen.";
    return;
  }
  const cannot = (e) => {
    error.textContent = "This clip can't be played.";
    if (e) console.error("[player]", String(e));
  };
  video.addEventListener("error", () => cannot(video.error && video.error.message));
  if (!("MediaSource" in window)) return cannot("no Media Source in this web view");
  play(video, name, cannot).catch(cannot);
});
