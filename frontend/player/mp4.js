// Clip files for Media Source playback: finds and reads a clip's movie box (sample tables of its
// H.264 and AAC tracks), and turns the clip into a fragmented stream: one initialisation segment per
// track and, per stretch of about a second starting at a video key frame, one media segment per
// track whose sample bytes are read from the clip in byte ranges.
//
// The clip comes from the clips folder and is read defensively: every size and count is checked
// against the bytes it lives in, and nothing recurses on file data.

const MAX_MOOV = 64 * 1024 * 1024;   // a movie box larger than this is refused
const MAX_TOP_BOXES = 1024;          // top-level boxes looked at while searching for the movie box
const MAX_SAMPLES = 8 * 1024 * 1024; // per track
const FRAGMENT_SECONDS = 1;          // a fragment lasts at least this long (it ends at a key frame)
const LONG_PICTURE = 0.25;           // seconds: a picture at least this long may need its own frame time

export class ClipError extends Error {}

function fail(what) { throw new ClipError(what); }

function fourcc(view, at) {
  return String.fromCharCode(view.getUint8(at), view.getUint8(at + 1), view.getUint8(at + 2), view.getUint8(at + 3));
}

function u64(view, at) {
  const high = view.getUint32(at);
  const low = view.getUint32(at + 4);
  if (high >= 0x200000) fail("a 64-bit value is too large");
  return high * 0x100000000 + low;
}

// The header of the box at `at` in `view` (which holds `limit` bytes of its parent): its type, where
// it starts, where its content starts and where it ends, all relative to `view`. A box size of 0
// means "to the end of the parent".
function boxHeader(view, at, limit) {
  if (limit - at < 8) fail("a box header is cut off");
  let size = view.getUint32(at);
  const type = fourcc(view, at + 4);
  let content = at + 8;
  if (size === 1) {
    if (limit - at < 16) fail("a box header is cut off");
    size = u64(view, at + 8);
    content = at + 16;
  } else if (size === 0) {
    size = limit - at;
  }
  if (size < content - at || size > limit - at) fail("the box " + type + " does not fit in its parent");
  return { type, start: at, content, end: at + size };
}

// The children of a box's content as a map from type to the first box of that type (and a list).
function children(view, start, end) {
  const boxes = [];
  for (let at = start; at < end;) {
    const box = boxHeader(view, at, end);
    boxes.push(box);
    at = box.end;
  }
  return boxes;
}

function child(view, box, type) {
  for (const b of children(view, box.content, box.end)) if (b.type === type) return b;
  return null;
}

function need(box, what) { return box || fail("the clip has no " + what); }

function fullBoxTable(view, box, headerBytes, entryBytes, what) {
  const body = box.content + 4;
  if (box.end - body < headerBytes) fail("the " + what + " table is cut off");
  const count = view.getUint32(body + headerBytes - 4);
  if (count > MAX_SAMPLES || count * entryBytes > box.end - body - headerBytes) fail("the " + what + " table is cut off");
  return { count, at: body + headerBytes };
}

// The sample tables of one track, in decoding order.
function readSamples(view, stbl) {
  const stsz = need(child(view, stbl, "stsz"), "sample sizes");
  if (stsz.end - stsz.content < 12) fail("the sample size table is cut off");
  const fixedSize = view.getUint32(stsz.content + 4);
  const count = view.getUint32(stsz.content + 8);
  if (count > MAX_SAMPLES) fail("the clip has too many samples");
  if (fixedSize === 0 && count * 4 > stsz.end - stsz.content - 12) fail("the sample size table is cut off");
  const sizes = new Uint32Array(count);
  for (let i = 0; i < count; ++i) sizes[i] = fixedSize || view.getUint32(stsz.content + 12 + i * 4);

  const durations = new Uint32Array(count);
  const dts = new Float64Array(count);
  const stts = need(child(view, stbl, "stts"), "sample times");
  {
    const t = fullBoxTable(view, stts, 4, 8, "time");
    let n = 0;
    let time = 0;
    for (let e = 0; e < t.count && n < count; ++e) {
      const run = view.getUint32(t.at + e * 8);
      const delta = view.getUint32(t.at + e * 8 + 4);
      for (let k = 0; k < run && n < count; ++k, ++n) {
        dts[n] = time;
        durations[n] = delta;
        time += delta;
      }
    }
    if (n < count) fail("the time table is short");
  }

  const cts = new Int32Array(count);
  const ctts = child(view, stbl, "ctts");
  if (ctts) {
    const t = fullBoxTable(view, ctts, 4, 8, "composition");
    let n = 0;
    for (let e = 0; e < t.count && n < count; ++e) {
      const run = view.getUint32(t.at + e * 8);
      const offset = view.getInt32(t.at + e * 8 + 4);
      for (let k = 0; k < run && n < count; ++k, ++n) cts[n] = offset;
    }
  }

  const stss = child(view, stbl, "stss");
  const sync = new Uint8Array(count);
  if (stss) {
    const t = fullBoxTable(view, stss, 4, 4, "sync sample");
    for (let e = 0; e < t.count; ++e) {
      const number = view.getUint32(t.at + e * 4);
      if (number >= 1 && number <= count) sync[number - 1] = 1;
    }
  } else {
    sync.fill(1);
  }

  // Chunk offsets, then the samples of each chunk back to back.
  const stco = child(view, stbl, "stco");
  const co64 = child(view, stbl, "co64");
  const chunkBox = need(stco || co64, "chunk offsets");
  const wide = !stco;
  const chunks = fullBoxTable(view, chunkBox, 4, wide ? 8 : 4, "chunk offset");
  const chunkOffset = (c) => wide ? u64(view, chunks.at + c * 8) : view.getUint32(chunks.at + c * 4);
  const stsc = fullBoxTable(view, need(child(view, stbl, "stsc"), "sample chunks"), 4, 12, "sample-to-chunk");
  const offsets = new Float64Array(count);
  let n = 0;
  for (let e = 0; e < stsc.count && n < count; ++e) {
    const first = view.getUint32(stsc.at + e * 12);
    const perChunk = view.getUint32(stsc.at + e * 12 + 4);
    const last = e + 1 < stsc.count ? view.getUint32(stsc.at + (e + 1) * 12) : chunks.count + 1;
    if (first < 1 || last < first) fail("the sample-to-chunk table is out of order");
    for (let c = first; c < last && c <= chunks.count && n < count; ++c) {
      let at = chunkOffset(c - 1);
      for (let k = 0; k < perChunk && n < count; ++k, ++n) {
        offsets[n] = at;
        at += sizes[n];
      }
    }
  }
  if (n < count) fail("the chunk tables name fewer samples than the clip has");
  return { count, sizes, offsets, durations, dts, cts, sync, composition: !!ctts };
}

// ---- H.264 parameter sets

// Bits of an RBSP, most significant first.
class Bits {
  constructor(bytes) { this.bytes = bytes; this.at = 0; }
  bit() {
    if (this.at >= this.bytes.length * 8) fail("a parameter set is cut off");
    const b = (this.bytes[this.at >> 3] >> (7 - (this.at & 7))) & 1;
    ++this.at;
    return b;
  }
  bits(n) { let v = 0; for (let i = 0; i < n; ++i) v = v * 2 + this.bit(); return v; }
  ue() {
    let zeros = 0;
    while (!this.bit()) if (++zeros > 31) fail("a parameter set has a bad number");
    return 2 ** zeros - 1 + this.bits(zeros);
  }
  se() { const k = this.ue(); return k & 1 ? (k + 1) / 2 : -k / 2; }
}

function unescape(nal) {
  const out = [];
  for (let i = 0, zeros = 0; i < nal.length; ++i) {
    if (zeros >= 2 && nal[i] === 3) { zeros = 0; continue; }
    zeros = nal[i] === 0 ? zeros + 1 : 0;
    out.push(nal[i]);
  }
  return Uint8Array.from(out);
}

function escape(rbsp) {
  const out = [];
  for (let i = 0, zeros = 0; i < rbsp.length; ++i) {
    if (zeros >= 2 && rbsp[i] <= 3) { out.push(3); zeros = 0; }
    zeros = rbsp[i] === 0 ? zeros + 1 : 0;
    out.push(rbsp[i]);
  }
  return Uint8Array.from(out);
}

// A sequence parameter set (NAL header included) whose video usability information gives a picture
// `ticks` / `scale` seconds (fields of half that): the web view's H.264 parser stamps every picture with
// that duration and drops the durations of the clip's time table, so that a picture which stays on
// screen for seconds (a still screen) would last one frame's time and leave a hole where playing
// stops. Fails with a ClipError when the set can't be read.
export function withFrameTime(sps, ticks, scale) {
  const r = new Bits(unescape(sps));
  r.bits(8);  // NAL header
  const profile = r.bits(8);
  r.bits(16);
  r.ue();
  if ([100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135].includes(profile)) {
    const chroma = r.ue();
    if (chroma === 3) r.bit();
    r.ue();
    r.ue();
    r.bit();
    if (r.bit()) {
      for (let i = 0; i < (chroma !== 3 ? 8 : 12); ++i) {
        if (!r.bit()) continue;
        for (let j = 0, last = 8, next = 8; j < (i < 6 ? 16 : 64); ++j) {
          if (next !== 0) next = (last + r.se() + 256) % 256;
          if (next !== 0) last = next;
        }
      }
    }
  }
  r.ue();
  const pocType = r.ue();
  if (pocType === 0) {
    r.ue();
  } else if (pocType === 1) {
    r.bit();
    r.se();
    r.se();
    const cycle = r.ue();
    if (cycle > 255) fail("a parameter set has a bad number");
    for (let i = 0; i < cycle; ++i) r.se();
  }
  r.ue();
  r.bit();
  r.ue();
  r.ue();
  if (!r.bit()) r.bit();
  r.bit();
  if (r.bit()) for (let i = 0; i < 4; ++i) r.ue();
  const total = r.bytes.length * 8;
  let stop = total - 1;
  while (stop >= 0 && !((r.bytes[stop >> 3] >> (7 - (stop & 7))) & 1)) --stop;
  const get = (i) => (r.bytes[i >> 3] >> (7 - (i & 7))) & 1;
  const bits = [];
  const put = (value, n) => { for (let i = n - 1; i >= 0; --i) bits.push(Math.floor(value / 2 ** i) % 2); };
  const copy = (from, to) => { for (let i = from; i < to; ++i) bits.push(get(i)); };
  const timing = () => { put(1, 1); put(ticks, 32); put(scale, 32); put(0, 1); };
  const vuiFlag = r.at;
  if (!r.bit()) {
    // No usability information: one with the frame time only.
    copy(0, vuiFlag);
    put(1, 1);
    put(0, 4);  // aspect ratio, overscan, signal type, chroma location
    timing();
    put(0, 4);  // HRD parameters (two), picture structure, bitstream restriction
  } else {
    if (r.bit() && r.bits(8) === 255) r.bits(32);
    if (r.bit()) r.bit();
    if (r.bit()) {
      r.bits(4);
      if (r.bit()) r.bits(24);
    }
    if (r.bit()) { r.ue(); r.ue(); }
    const flag = r.at;
    const had = r.bit();
    if (had) r.bits(65);
    if (stop < r.at) fail("a parameter set is cut off");
    copy(0, flag);
    timing();
    copy(r.at, stop);
  }
  put(1, 1);  // the stop bit, then zero bits up to a byte boundary
  while (bits.length % 8) bits.push(0);
  const out = new Uint8Array(bits.length / 8);
  for (let i = 0; i < bits.length; ++i) out[i >> 3] |= bits[i] << (7 - (i & 7));
  return escape(out);
}

// The decoder configuration (avcC content) with each sequence parameter set rewritten by `change`.
function changeParameterSets(config, change) {
  if (config.length < 6) fail("the video track's decoder configuration is cut off");
  const parts = [config.subarray(0, 5)];
  let at = 5;
  const count = config[at] & 0x1f;
  parts.push(config.subarray(at, at + 1));
  ++at;
  for (let i = 0; i < count; ++i) {
    if (at + 2 > config.length) fail("the video track's decoder configuration is cut off");
    const size = (config[at] << 8) | config[at + 1];
    if (at + 2 + size > config.length) fail("the video track's decoder configuration is cut off");
    const sps = change(config.subarray(at + 2, at + 2 + size));
    parts.push(Uint8Array.of(sps.length >> 8, sps.length & 0xff), sps);
    at += 2 + size;
  }
  parts.push(config.subarray(at));
  return concat(parts);
}

// The codec string of a sample description for MediaSource.isTypeSupported / addSourceBuffer.
function codecOf(view, entry) {
  const type = entry.type;
  if (type === "avc1" || type === "avc3") {
    const box = children(view, entry.content + 78, entry.end).find((b) => b.type === "avcC");
    if (!box || box.end - box.content < 4) fail("the video track has no decoder configuration");
    const hex = (v) => v.toString(16).padStart(2, "0");
    return type + "." + hex(view.getUint8(box.content + 1)) + hex(view.getUint8(box.content + 2)) +
           hex(view.getUint8(box.content + 3));
  }
  if (type === "mp4a") {
    const esds = children(view, entry.content + 28, entry.end).find((b) => b.type === "esds");
    return "mp4a.40." + (esds ? audioObjectType(view, esds.content + 4, esds.end) : 2);
  }
  fail("the clip's " + type + " track can't be played");
}

// The audio object type in an elementary stream descriptor (2, AAC-LC, when it can't be read).
function audioObjectType(view, at, end) {
  // Descriptors: a tag byte, a length of 1 to 4 bytes (7 bits each), then the content.
  const descriptor = (pos) => {
    if (pos + 2 > end) return null;
    const tag = view.getUint8(pos);
    let length = 0;
    let p = pos + 1;
    for (let i = 0; i < 4 && p < end; ++i) {
      const b = view.getUint8(p++);
      length = length * 128 + (b & 0x7f);
      if (!(b & 0x80)) break;
    }
    return { tag, content: p, end: Math.min(end, p + length) };
  };
  const es = descriptor(at);
  if (!es || es.tag !== 3) return 2;
  let p = es.content + 2;
  const flags = p < es.end ? view.getUint8(p++) : 0;
  if (flags & 0x80) p += 2;
  if (flags & 0x40 && p < es.end) p += 1 + view.getUint8(p);
  if (flags & 0x20) p += 2;
  const config = descriptor(p);
  if (!config || config.tag !== 4) return 2;
  if (config.content < es.end && view.getUint8(config.content) !== 0x40) return 2;
  const info = descriptor(config.content + 13);
  if (!info || info.tag !== 5 || info.content >= info.end) return 2;
  const aot = view.getUint8(info.content) >> 3;
  return aot === 0 || aot === 31 ? 2 : aot;
}

// The parts of a video sample description that initialisation segments are made of: the entry's
// fixed fields, its boxes, and its decoder configuration (null when it has none).
function videoEntry(view, bytes, entry) {
  const boxes = children(view, entry.content + 78, entry.end);
  const avcC = boxes.find((b) => b.type === "avcC");
  return {
    type: entry.type,
    fixed: bytes.slice(entry.content, entry.content + 78),
    boxes: boxes.map((b) => b === avcC ? null : bytes.slice(b.start, b.end)),
    config: avcC ? bytes.slice(avcC.content, avcC.end) : null,
  };
}

// The video track's sample description, with the frame time of its sequence parameter sets set to
// `ticks` of the track's time scale (see withFrameTime); those that can't be read are kept as they are.
function videoDescription(track, ticks) {
  const e = track.entry;
  const change = (sps) => {
    try {
      const changed = withFrameTime(sps, ticks, 2 * track.timescale);
      return changed.length <= 0xffff ? changed : sps;
    } catch (error) {
      if (error instanceof ClipError) return sps;  // left to the decoder to judge
      throw error;
    }
  };
  const config = box("avcC", changeParameterSets(e.config, change));
  return fullBox("stsd", 0, 0, fields([32, 1]), box(e.type, e.fixed, ...e.boxes.map((b) => b || config)));
}

// The tracks of a movie box (its bytes, header included): one video and one audio track at most.
export function parseMovie(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const moov = boxHeader(view, 0, bytes.byteLength);
  if (moov.type !== "moov") fail("the clip has no movie box");
  const tracks = [];
  let movieDuration = 0;
  for (const box of children(view, moov.content, moov.end)) {
    if (box.type === "mvhd" && box.end - box.content >= 20) {
      const v1 = view.getUint8(box.content) === 1;
      if (!v1 || box.end - box.content >= 32) {
        const scale = view.getUint32(box.content + (v1 ? 20 : 12));
        const duration = v1 ? u64(view, box.content + 24) : view.getUint32(box.content + 16);
        movieDuration = scale ? duration / scale : 0;
      }
    }
    if (box.type !== "trak") continue;
    const tkhd = need(child(view, box, "tkhd"), "track header");
    const mdia = need(child(view, box, "mdia"), "media box");
    const mdhd = need(child(view, mdia, "mdhd"), "media header");
    const hdlr = need(child(view, mdia, "hdlr"), "media handler");
    if (hdlr.end - hdlr.content < 12) fail("the media handler is cut off");
    const handler = fourcc(view, hdlr.content + 8);
    if (handler !== "vide" && handler !== "soun") continue;
    const v1 = view.getUint8(mdhd.content) === 1;
    if (mdhd.end - mdhd.content < (v1 ? 32 : 20)) fail("the media header is cut off");
    const timescale = view.getUint32(mdhd.content + (v1 ? 20 : 12));
    if (!timescale) fail("a track has no time scale");
    const tk1 = view.getUint8(tkhd.content) === 1;
    if (tkhd.end - tkhd.content < (tk1 ? 24 : 16)) fail("the track header is cut off");
    const id = view.getUint32(tkhd.content + (tk1 ? 20 : 12));
    const stbl = need(child(view, need(child(view, mdia, "minf"), "media information"), "stbl"), "sample tables");
    const stsd = need(child(view, stbl, "stsd"), "sample description");
    if (stsd.end - stsd.content < 8 || view.getUint32(stsd.content + 4) < 1) fail("the sample description is empty");
    const entry = boxHeader(view, stsd.content + 8, stsd.end);
    if (entry.end - entry.content < (handler === "vide" ? 78 : 28)) fail("the sample description is cut off");
    const kind = handler === "vide" ? "video" : "audio";
    if (tracks.some((t) => t.kind === kind)) continue;
    tracks.push({
      id, kind, timescale,
      codec: codecOf(view, entry),
      stsd: bytes.slice(stsd.content - 8, stsd.end),
      entry: kind === "video" ? videoEntry(view, bytes, entry) : null,
      width: kind === "video" ? view.getUint16(entry.content + 24) : 0,
      height: kind === "video" ? view.getUint16(entry.content + 26) : 0,
      samples: readSamples(view, stbl),
    });
  }
  if (!tracks.length) fail("the clip has no video or audio track");
  if (!movieDuration) {
    for (const t of tracks) {
      const s = t.samples;
      if (s.count) movieDuration = Math.max(movieDuration, (s.dts[s.count - 1] + s.durations[s.count - 1]) / t.timescale);
    }
  }
  return { duration: movieDuration, tracks };
}

// Where the movie box is: reads box headers from the start of the file with `read(start, end)`
// (inclusive end; resolves to a Uint8Array, shorter at the end of the file) and answers {offset,
// size} of the movie box. `fileSize` bounds the boxes when it is known.
export async function findMovie(read, fileSize) {
  let at = 0;
  for (let n = 0; n < MAX_TOP_BOXES && at + 8 <= fileSize; ++n) {
    const head = await read(at, Math.min(fileSize, at + 16) - 1);
    if (head.byteLength < 8) fail("the clip is cut off");
    const view = new DataView(head.buffer, head.byteOffset, head.byteLength);
    let size = view.getUint32(0);
    const type = fourcc(view, 4);
    if (size === 1) {
      if (head.byteLength < 16) fail("the clip is cut off");
      size = u64(view, 8);
    } else if (size === 0) {
      size = fileSize - at;
    }
    if (size < 8 || size > fileSize - at) fail("the clip's boxes don't fit in the file");
    if (type === "moov") {
      if (size > MAX_MOOV) fail("the clip's movie box is too large");
      return { offset: at, size };
    }
    at += size;
  }
  fail("the clip has no movie box");
}

// ---- Fragmented output

function box(type, ...parts) {
  let size = 8;
  for (const p of parts) size += p.byteLength;
  const out = new Uint8Array(size);
  const view = new DataView(out.buffer);
  view.setUint32(0, size);
  for (let i = 0; i < 4; ++i) out[4 + i] = type.charCodeAt(i);
  let at = 8;
  for (const p of parts) {
    out.set(p, at);
    at += p.byteLength;
  }
  return out;
}

// Big-endian fields: [bits, value] pairs (bits 8, 16, 32 or 64).
function fields(...pairs) {
  let size = 0;
  for (const [bits] of pairs) size += bits / 8;
  const out = new Uint8Array(size);
  const view = new DataView(out.buffer);
  let at = 0;
  for (const [bits, value] of pairs) {
    if (bits === 8) view.setUint8(at, value);
    else if (bits === 16) view.setUint16(at, value);
    else if (bits === 32) view.setUint32(at, value >>> 0);
    else {
      view.setUint32(at, Math.floor(value / 0x100000000));
      view.setUint32(at + 4, value % 0x100000000);
    }
    at += bits / 8;
  }
  return out;
}

const fullBox = (type, version, flags, ...parts) => box(type, fields([8, version], [8, flags >> 16], [16, flags & 0xffff]), ...parts);
const MATRIX = fields([32, 0x10000], [32, 0], [32, 0], [32, 0], [32, 0x10000], [32, 0], [32, 0], [32, 0], [32, 0x40000000]);

// The initialisation segment of one track: its sample description and an empty sample table. For
// the video track, `frameTicks` (in the track's time scale) sets the time that the web view gives
// each picture; 0 keeps the clip's own description.
export function initSegment(track, frameTicks = 0) {
  const video = track.kind === "video";
  const ftyp = box("ftyp", fields([32, 0x69736f6d], [32, 0x200], [32, 0x69736f6d], [32, 0x69736f36], [32, 0x6d703431]));
  const mvhd = fullBox("mvhd", 0, 0, fields([32, 0], [32, 0], [32, 1000], [32, 0], [32, 0x10000], [16, 0x100], [16, 0],
                                            [32, 0], [32, 0]), MATRIX, new Uint8Array(24), fields([32, track.id + 1]));
  const tkhd = fullBox("tkhd", 0, 3, fields([32, 0], [32, 0], [32, track.id], [32, 0], [32, 0], [32, 0], [32, 0],
                                            [16, 0], [16, 0], [16, video ? 0 : 0x100], [16, 0]), MATRIX,
                       fields([32, track.width * 0x10000], [32, track.height * 0x10000]));
  const mdhd = fullBox("mdhd", 0, 0, fields([32, 0], [32, 0], [32, track.timescale], [32, 0], [16, 0x55c4], [16, 0]));
  const hdlr = fullBox("hdlr", 0, 0, fields([32, 0], [32, video ? 0x76696465 : 0x736f756e], [32, 0], [32, 0], [32, 0]),
                       new TextEncoder().encode(video ? "VideoHandler\0" : "SoundHandler\0"));
  const header = video ? fullBox("vmhd", 0, 1, new Uint8Array(8)) : fullBox("smhd", 0, 0, new Uint8Array(4));
  const dinf = box("dinf", fullBox("dref", 0, 0, fields([32, 1]), fullBox("url ", 0, 1)));
  const stsd = video && frameTicks && track.entry && track.entry.config ? videoDescription(track, frameTicks) : track.stsd;
  const stbl = box("stbl", stsd, fullBox("stts", 0, 0, fields([32, 0])), fullBox("stsc", 0, 0, fields([32, 0])),
                   fullBox("stsz", 0, 0, fields([32, 0], [32, 0])), fullBox("stco", 0, 0, fields([32, 0])));
  const trak = box("trak", tkhd, box("mdia", mdhd, hdlr, box("minf", header, dinf, stbl)));
  const mvex = box("mvex", fullBox("trex", 0, 0, fields([32, track.id], [32, 1], [32, 0], [32, 0], [32, 0])));
  return concat([ftyp, box("moov", mvhd, trak, mvex)]);
}

function concat(parts) {
  let size = 0;
  for (const p of parts) size += p.byteLength;
  const out = new Uint8Array(size);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.byteLength;
  }
  return out;
}

// One media segment: samples [first, first + count) of the track, their bytes in `data` in order.
export function mediaSegment(track, sequence, first, count, data) {
  const s = track.samples;
  const video = track.kind === "video";
  const perSample = s.composition ? 16 : 12;
  const flags = 0x1 | 0x100 | 0x200 | 0x400 | (s.composition ? 0x800 : 0);
  const table = new Uint8Array(count * perSample);
  const view = new DataView(table.buffer);
  for (let i = 0; i < count; ++i) {
    const n = first + i;
    const at = i * perSample;
    view.setUint32(at, s.durations[n]);
    view.setUint32(at + 4, s.sizes[n]);
    view.setUint32(at + 8, !video || s.sync[n] ? 0x02000000 : 0x01010000);
    if (s.composition) view.setInt32(at + 12, s.cts[n]);
  }
  const mfhd = fullBox("mfhd", 0, 0, fields([32, sequence]));
  const tfhd = fullBox("tfhd", 0, 0x020000, fields([32, track.id]));
  const tfdt = fullBox("tfdt", 1, 0, fields([64, s.dts[first]]));
  // The data offset is patched once the moof's size is known.
  const trunHead = fields([32, count], [32, 0]);
  const trun = fullBox("trun", s.composition ? 1 : 0, flags, trunHead, table);
  const moof = box("moof", mfhd, box("traf", tfhd, tfdt, trun));
  const trunAt = moof.byteLength - trun.byteLength;
  new DataView(moof.buffer).setInt32(trunAt + 16, moof.byteLength + 8);
  const mdatHead = fields([32, data.byteLength + 8], [32, 0x6d646174]);
  return concat([moof, mdatHead, data]);
}

// The stretches that are fed one at a time: each starts at a video key frame and lasts at least a
// second; audio samples go with the stretch in which they start. Audio-only clips are cut every
// second. A stretch with a picture that lasts much longer than the usual one (a still screen) is fed
// with a video description whose frame time covers that picture, and ends at the next key frame. Each
// stretch: {start, end} in seconds, per track {first, count}, the frame time of its video description
// (`frameTicks`, 0 for the clip's own), and where its pictures end in the web view (`reach`, seconds;
// past `end` when pictures follow the long one before the next key frame).
export function planFragments(movie) {
  const video = movie.tracks.find((t) => t.kind === "video");
  const bounds = [];
  let long = Infinity;
  if (video && video.samples.count) {
    const s = video.samples;
    if (2 * video.timescale <= 0xffffffff) {
      const usual = Float64Array.from(s.durations).sort()[s.count >> 1];
      long = Math.max(2 * usual, video.timescale * LONG_PICTURE);
    }
    const clipEnd = s.dts[s.count - 1] + s.durations[s.count - 1];
    // Whether the pictures from n up to the next key frame, lasting `ticks` each, would end past the
    // end of the clip (the web view would then lengthen it).
    const pastEnd = (n, ticks) => {
      for (; n < s.count && !s.sync[n]; ++n) if (s.dts[n] + s.cts[n] + ticks > clipEnd) return true;
      return false;
    };
    let last = -Infinity;
    for (let n = 0; n < s.count; ++n) {
      const t = s.dts[n] / video.timescale;
      // A long picture (a still screen) ends its stretch when a key frame follows it, or when the
      // pictures up to the next one would end past the end of the clip (then the web view's decoder
      // starts afresh on a picture that isn't a key frame, and shows grey until the next one).
      const afterLong = n > 0 && s.durations[n - 1] > long;
      if (n === 0 || (s.sync[n] && (t - last >= FRAGMENT_SECONDS || afterLong)) ||
          (afterLong && pastEnd(n, s.durations[n - 1]))) {
        bounds.push(t);
        last = t;
      }
    }
  } else {
    for (let t = 0; t < movie.duration; t += FRAGMENT_SECONDS) bounds.push(t);
    if (!bounds.length) bounds.push(0);
  }
  const fragments = bounds.map((start, i) => ({ start, end: i + 1 < bounds.length ? bounds[i + 1] : Infinity, parts: [],
                                                frameTicks: 0, reach: 0 }));
  fragments[0].start = 0;
  for (const track of movie.tracks) {
    const s = track.samples;
    let n = 0;
    for (const f of fragments) {
      const first = n;
      while (n < s.count && s.dts[n] / track.timescale < f.end) ++n;
      if (n > first) f.parts.push({ track, first, count: n - first });
      if (track !== video || n === first) continue;
      // Where the web view's pictures of the stretch end: each lasts the frame time.
      let longest = 0;
      let last = 0;
      for (let k = first; k < n; ++k) {
        longest = Math.max(longest, s.durations[k]);
        last = Math.max(last, s.dts[k] + s.cts[k]);
      }
      if (longest > long) f.frameTicks = longest;
      f.reach = (last + (f.frameTicks || s.durations[n - 1])) / track.timescale;
    }
  }
  return fragments.filter((f) => f.parts.length);
}

// The byte ranges that hold a fragment's samples, neighbouring runs joined when they are at most
// `gap` bytes apart: [{start, end (exclusive)}].
export function fragmentRanges(fragment, gap = 65536) {
  const runs = [];
  for (const part of fragment.parts) {
    const s = part.track.samples;
    for (let n = part.first; n < part.first + part.count; ++n) {
      const start = s.offsets[n];
      const end = start + s.sizes[n];
      const last = runs[runs.length - 1];
      if (last && start >= last.start && start <= last.end + gap && end >= last.end) last.end = end;
      else runs.push({ start, end });
    }
  }
  runs.sort((a, b) => a.start - b.start);
  const joined = [];
  for (const r of runs) {
    const last = joined[joined.length - 1];
    if (last && r.start <= last.end + gap) last.end = Math.max(last.end, r.end);
    else joined.push({ start: r.start, end: r.end });
  }
  return joined;
}

// A part's sample bytes out of the ranges read for its fragment ([{start, bytes}]).
export function partData(part, pieces) {
  const s = part.track.samples;
  let size = 0;
  for (let n = part.first; n < part.first + part.count; ++n) size += s.sizes[n];
  const out = new Uint8Array(size);
  let at = 0;
  for (let n = part.first; n < part.first + part.count; ++n) {
    const start = s.offsets[n];
    const piece = pieces.find((p) => start >= p.start && start + s.sizes[n] <= p.start + p.bytes.byteLength);
    if (!piece) fail("a sample lies outside the bytes read");
    out.set(piece.bytes.subarray(start - piece.start, start - piece.start + s.sizes[n]), at);
    at += s.sizes[n];
  }
  return out;
}
