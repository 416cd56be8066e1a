// The player's clip reader and fragmenter (frontend/player/mp4.js), run with node: a clip made by
// ffmpeg (moov after mdat, several samples a chunk) is read through ranged reads and turned into
// fragmented streams that ffmpeg decodes frame for frame; a clip with a long still picture gets a
// stretch whose video description gives each picture that picture's time; damaged clips are refused
// with a ClipError and never anything else.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const here = path.dirname(new URL(import.meta.url).pathname);
const mp4 = await import(path.join(here, "../../frontend/player/mp4.js"));
const ffmpeg = process.env.ZARVEL_FFMPEG || "ffmpeg";
const ffprobe = process.env.ZARVEL_FFPROBE || "ffprobe";

const folder = fs.mkdtempSync(path.join(os.tmpdir(), "zarvel-player-"));
process.on("exit", () => fs.rmSync(folder, { recursive: true, force: true }));

// 3 s of 320x240 at 30 fps, a key frame every 15 pictures, with a 48 kHz tone.
function makeClip(name, extra = [], seconds = 3) {
  const file = path.join(folder, name);
  execFileSync(ffmpeg, ["-hide_banner", "-loglevel", "error", "-nostdin", "-y",
    "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=" + seconds,
    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + seconds,
    "-c:v", "libx264", "-preset", "ultrafast", "-g", "15", "-pix_fmt", "yuv420p",
    "-c:a", "aac", "-b:a", "64k", ...extra, "-shortest", file]);
  return fs.readFileSync(file);
}

// Ranged reads of a buffer, counted.
function reader(bytes) {
  const r = async (start, end) => {
    r.calls.push([start, end]);
    return new Uint8Array(bytes.buffer, bytes.byteOffset + start, end - start + 1).slice();
  };
  r.calls = [];
  return r;
}

async function open(bytes) {
  const read = reader(bytes);
  const where = await mp4.findMovie(read, bytes.byteLength);
  const movie = mp4.parseMovie(await read(where.offset, where.offset + where.size - 1));
  return { read, where, movie };
}

// One track's whole fragmented stream, fragment by fragment through ranged reads.
async function stream(movie, read, kind) {
  const track = movie.tracks.find((t) => t.kind === kind);
  const parts = [mp4.initSegment(track)];
  let sequence = 1;
  for (const f of mp4.planFragments(movie)) {
    const pieces = [];
    for (const r of mp4.fragmentRanges(f)) pieces.push({ start: r.start, bytes: await read(r.start, r.end - 1) });
    for (const p of f.parts) if (p.track === track) parts.push(mp4.mediaSegment(track, sequence++, p.first, p.count, mp4.partData(p, pieces)));
  }
  return Buffer.concat(parts);
}

function probe(file, stream) {
  const out = execFileSync(ffprobe, ["-v", "error", "-count_frames", "-select_streams", stream,
    "-show_entries", "stream=codec_name,width,height,nb_read_frames,sample_rate", "-of", "json", file]);
  return JSON.parse(out).streams[0];
}

test("a clip with its movie box at the end becomes fragmented streams that decode whole", async () => {
  const bytes = makeClip("plain.mp4");
  const { read, where, movie } = await open(bytes);
  assert.ok(where.offset > bytes.byteLength / 2, "the movie box follows the media data");
  assert.ok(Math.abs(movie.duration - 3) < 0.1, "duration " + movie.duration);
  const video = movie.tracks.find((t) => t.kind === "video");
  const audio = movie.tracks.find((t) => t.kind === "audio");
  assert.match(video.codec, /^avc1\.[0-9a-f]{6}$/);
  assert.equal(audio.codec, "mp4a.40.2");
  assert.equal(video.width, 320);
  assert.equal(video.samples.count, 90);

  // Fragments start at key frames, last at least a second and cover every sample once.
  const fragments = mp4.planFragments(movie);
  assert.equal(fragments.length, 3);
  for (const f of fragments) {
    const v = f.parts.find((p) => p.track === video);
    assert.equal(video.samples.sync[v.first], 1);
  }
  for (const t of movie.tracks)
    assert.equal(fragments.reduce((n, f) => n + (f.parts.find((p) => p.track === t)?.count || 0), 0), t.samples.count);

  read.calls.length = 0;
  const v = await stream(movie, read, "video");
  // Reads are ranges of the clip, never the whole file at once.
  for (const [s, e] of read.calls) assert.ok(e - s + 1 < bytes.byteLength / 2);
  const a = await stream(movie, read, "audio");
  fs.writeFileSync(path.join(folder, "v.mp4"), v);
  fs.writeFileSync(path.join(folder, "a.mp4"), a);
  const pv = probe(path.join(folder, "v.mp4"), "v:0");
  assert.equal(pv.codec_name, "h264");
  assert.equal(Number(pv.nb_read_frames), 90);
  const pa = probe(path.join(folder, "a.mp4"), "a:0");
  assert.equal(pa.codec_name, "aac");
  assert.equal(Number(pa.nb_read_frames), audio.samples.count);
  // The decoded pictures equal those of the original clip.
  const hash = (file) => execFileSync(ffmpeg, ["-v", "error", "-i", file, "-map", "0:v:0", "-f", "md5", "-"]).toString();
  assert.equal(hash(path.join(folder, "v.mp4")), hash(path.join(folder, "plain.mp4")));
});

test("a clip with its movie box first and B-pictures keeps its composition offsets", async () => {
  const bytes = makeClip("fast.mp4", ["-movflags", "+faststart", "-x264-params", "bframes=2"]);
  const { read, where, movie } = await open(bytes);
  assert.ok(where.offset < 1024);
  const video = movie.tracks.find((t) => t.kind === "video");
  assert.ok(video.samples.composition);
  fs.writeFileSync(path.join(folder, "vb.mp4"), await stream(movie, read, "video"));
  const hash = (file) => execFileSync(ffmpeg, ["-v", "error", "-i", file, "-map", "0:v:0", "-f", "md5", "-"]).toString();
  assert.equal(hash(path.join(folder, "vb.mp4")), hash(path.join(folder, "fast.mp4")));
});

// One track's fragmented stream as the player feeds it: a new initialisation segment wherever the
// frame time of the video description changes.
async function fedStream(movie, read, kind) {
  const track = movie.tracks.find((t) => t.kind === kind);
  const parts = [];
  let sequence = 1;
  let ticks = null;
  for (const f of mp4.planFragments(movie)) {
    if (f.frameTicks !== ticks) parts.push(mp4.initSegment(track, (ticks = f.frameTicks)));
    const pieces = [];
    for (const r of mp4.fragmentRanges(f)) pieces.push({ start: r.start, bytes: await read(r.start, r.end - 1) });
    for (const p of f.parts) if (p.track === track) parts.push(mp4.mediaSegment(track, sequence++, p.first, p.count, mp4.partData(p, pieces)));
  }
  return Buffer.concat(parts);
}

// The frame time fields of the sequence parameter sets in a file's video, as ffmpeg reads them.
function frameTimes(file) {
  const r = spawnSync(ffmpeg, ["-hide_banner", "-loglevel", "trace", "-i", file, "-map", "0:v", "-c", "copy",
                               "-bsf:v", "trace_headers", "-f", "null", "-"], { encoding: "utf8", maxBuffer: 1 << 28 });
  const all = (field) => [...r.stderr.matchAll(new RegExp(field + "\\s+[01]+ = (\\d+)", "g"))].map((m) => Number(m[1]));
  return { units: all("num_units_in_tick"), scales: all("time_scale") };
}

test("a long still picture gets a stretch whose frame time covers it; the pictures decode as before", async () => {
  // The picture stands still from about 0.9 s to 6 s; the cases: a key frame after it, a picture
  // that is not one (baseline profile), and a picture that is not one when the pictures up to the
  // next key frame would outlast the clip's end.
  const cases = [
    ["key after", ["-g", "15", "-force_key_frames", "6"], 8, "between(t,0.9,6)"],
    ["not key after", ["-g", "15", "-x264-params", "scenecut=0", "-profile:v", "baseline"], 14, "between(t,0.85,6)"],
    ["near the end", ["-g", "15", "-x264-params", "scenecut=0"], 6.3, "between(t,0.85,6)"],
  ];
  for (const [name, extra, seconds, still] of cases) {
    const file = name.replace(/ /g, "-") + ".mp4";
    const bytes = makeClip(file, ["-vf", "select='not(" + still + ")'", "-fps_mode", "vfr", ...extra], seconds);
    const { read, movie } = await open(bytes);
    const video = movie.tracks.find((t) => t.kind === "video");
    const s = video.samples;
    let longest = 0;
    for (let n = 0; n < s.count; ++n) if (s.durations[n] > s.durations[longest]) longest = n;
    assert.ok(s.durations[longest] / video.timescale > 5, name + ": the clip has a long picture");

    const fragments = mp4.planFragments(movie);
    const holds = (f, n) => f.parts.some((p) => p.track === video && p.first <= n && n < p.first + p.count);
    const holder = fragments.find((f) => holds(f, longest));
    assert.equal(holder.frameTicks, s.durations[longest], name);
    assert.ok(holder.reach >= (s.dts[longest] + s.durations[longest]) / video.timescale - 1e-6, name);
    // Only that stretch gets the long frame time, and no picture of the web view's reaches past the
    // clip's end.
    const clipEnd = (s.dts[s.count - 1] + s.durations[s.count - 1]) / video.timescale;
    for (const f of fragments) {
      if (f !== holder) assert.equal(f.frameTicks, 0, name);
      assert.ok(f.reach <= clipEnd + 1e-6, name + ": reach " + f.reach + " past " + clipEnd);
    }
    const next = fragments[fragments.indexOf(holder) + 1].parts.find((p) => p.track === video).first;
    if (name === "not key after") assert.ok(next > longest + 1 && s.sync[next], name + ": " + next);
    else assert.equal(next, longest + 1, name);
    if (name === "key after") assert.equal(s.sync[next], 1, name);
    if (name === "near the end") assert.equal(s.sync[next], 0, name);
    for (const t of movie.tracks)
      assert.equal(fragments.reduce((n, f) => n + (f.parts.find((p) => p.track === t)?.count || 0), 0), t.samples.count);

    // The long stretch's description carries that frame time (fields of half of it); the pictures
    // decode exactly as the clip's.
    const out = path.join(folder, "fed-" + file);
    fs.writeFileSync(out, await fedStream(movie, read, "video"));
    const times = frameTimes(out);
    assert.ok(times.units.includes(s.durations[longest]), name + ": " + times.units.join(","));
    assert.ok(times.scales.includes(2 * video.timescale), name + ": " + times.scales.join(","));
    const hash = (f) => execFileSync(ffmpeg, ["-v", "error", "-i", f, "-map", "0:v:0", "-fps_mode", "passthrough",
                                              "-f", "md5", "-"]).toString();
    assert.equal(hash(out), hash(path.join(folder, file)), name);
  }
});

test("damaged clips are refused with a ClipError", async () => {
  const bytes = makeClip("damaged.mp4");
  const { where } = await open(bytes);
  const moov = bytes.subarray(where.offset, where.offset + where.size);
  const cases = [
    ["no bytes", () => mp4.parseMovie(new Uint8Array(0))],
    ["cut movie box", () => mp4.parseMovie(moov.subarray(0, moov.length / 2))],
    ["not a movie box", () => mp4.parseMovie(bytes.subarray(0, 4096))],
    ["a box larger than the file", () => mp4.findMovie(reader(Buffer.from([0, 0, 1, 0, 102, 116, 121, 112, 0, 0, 0, 0])), 12)],
    ["a 64-bit size past 2^53", () => mp4.findMovie(reader(Buffer.from([0, 0, 0, 1, 102, 116, 121, 112, 255, 255, 255, 255, 0, 0, 0, 0])), 16)],
    ["no movie box", () => mp4.findMovie(reader(bytes.subarray(0, where.offset)), where.offset)],
  ];
  for (const [name, run] of cases)
    await assert.rejects(async () => run(), mp4.ClipError, name);

  // Flipped bytes anywhere in the movie box: either a movie or a ClipError, nothing else; likewise
  // for a sequence parameter set given a frame time.
  let seed = 7;
  const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  for (let i = 0; i < 3000; ++i) {
    const copy = Uint8Array.from(moov);
    for (let k = 0; k < 4; ++k) copy[Math.floor(random() * copy.length)] = Math.floor(random() * 256);
    try {
      const movie = mp4.parseMovie(copy);
      for (const f of mp4.planFragments(movie)) mp4.fragmentRanges(f);
      for (const t of movie.tracks) mp4.initSegment(t, 9000);
    } catch (e) {
      if (!(e instanceof mp4.ClipError)) throw e;
    }
  }
  const sps = Uint8Array.from([0x67, 0x64, 0x00, 0x1f, 0xac, 0xd9, 0x40, 0x50, 0x05, 0xbb, 0x01, 0x10, 0x00, 0x00, 0x03, 0x00,
                               0x10, 0x00, 0x00, 0x03, 0x03, 0xc0, 0xf1, 0x83, 0x19, 0x60]);
  for (let i = 0; i < 3000; ++i) {
    const copy = sps.slice(0, 1 + Math.floor(random() * sps.length));
    for (let k = 0; k < 3; ++k) copy[Math.floor(random() * copy.length)] = Math.floor(random() * 256);
    try {
      assert.ok(mp4.withFrameTime(copy, 1 + Math.floor(random() * 0xfffffffe), 180000) instanceof Uint8Array);
    } catch (e) {
      if (!(e instanceof mp4.ClipError)) throw e;
    }
  }
});
