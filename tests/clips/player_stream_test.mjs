// The player's clip reader and fragmenter (frontend/player/mp4.js), run with node: a clip made by
// ffmpeg (moov after mdat, several samples a chunk) is read through ranged reads and turned into
// fragmented streams that ffmpeg decodes frame for frame; damaged clips are refused with a ClipError
// and never anything else.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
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
function makeClip(name, extra = []) {
  const file = path.join(folder, name);
  execFileSync(ffmpeg, ["-hide_banner", "-loglevel", "error", "-nostdin", "-y",
    "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=3",
    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3",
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

  // Flipped bytes anywhere in the movie box: either a movie or a ClipError, nothing else.
  let seed = 7;
  const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  for (let i = 0; i < 3000; ++i) {
    const copy = Uint8Array.from(moov);
    for (let k = 0; k < 4; ++k) copy[Math.floor(random() * copy.length)] = Math.floor(random() * 256);
    try {
      const movie = mp4.parseMovie(copy);
      for (const f of mp4.planFragments(movie)) mp4.fragmentRanges(f);
    } catch (e) {
      if (!(e instanceof mp4.ClipError)) throw e;
    }
  }
});
