// Builds the map's glyphs from a TrueType font: signed distance fields of every character of the
// Basic Multilingual Plane the font has, in the protobuf ranges of 256 characters that MapLibre GL
// asks for ({fontstack}/{start}-{end}.pbf), so the page can draw text without any outside host.
//
//   node scripts/build_glyphs.mjs FONT.ttf "Font Stack Name" OUT_DIR
//
// Each glyph is drawn at 24 px with a border of 3 px; a pixel's byte is 255 - 255 * (d / 8 + 0.25)
// for its signed distance d in pixels to the outline (negative inside), so the outline lies at 192,
// as MapLibre's text shader expects. Distances are measured to the outline itself (curves cut into
// short lines), inside and outside by the non-zero winding rule of TrueType outlines.
import fs from "node:fs";
import path from "node:path";
import opentype from "opentype.js";

const SIZE = 24;
const BORDER = 3;
const RADIUS = 8;
const CUTOFF = 0.25;
const CURVE_STEPS = 8;

const [fontFile, stackName, outDir] = process.argv.slice(2);
if (!fontFile || !stackName || !outDir) {
  console.error("usage: node scripts/build_glyphs.mjs FONT.ttf STACK_NAME OUT_DIR");
  process.exit(2);
}
const font = opentype.parse(fs.readFileSync(fontFile).buffer);
const scale = SIZE / font.unitsPerEm;

// ---- outline: line segments in pixels, y up ------------------------------------------------------
function segmentsOf(glyph) {
  const segs = [];
  let start = null, at = null;
  const line = (to) => { segs.push([at[0], at[1], to[0], to[1]]); at = to; };
  for (const c of glyph.path.commands) {
    const p = (x, y) => [x * scale, y * scale];
    if (c.type === "M") { if (at && start) line(start); start = at = p(c.x, c.y); }
    else if (c.type === "L") line(p(c.x, c.y));
    else if (c.type === "Q") {
      const [x0, y0] = at, [cx, cy] = p(c.x1, c.y1), [x1, y1] = p(c.x, c.y);
      for (let i = 1; i <= CURVE_STEPS; i++) {
        const t = i / CURVE_STEPS, u = 1 - t;
        line([u * u * x0 + 2 * u * t * cx + t * t * x1, u * u * y0 + 2 * u * t * cy + t * t * y1]);
      }
    } else if (c.type === "C") {
      const [x0, y0] = at, [ax, ay] = p(c.x1, c.y1), [bx, by] = p(c.x2, c.y2), [x1, y1] = p(c.x, c.y);
      for (let i = 1; i <= CURVE_STEPS; i++) {
        const t = i / CURVE_STEPS, u = 1 - t;
        line([u * u * u * x0 + 3 * u * u * t * ax + 3 * u * t * t * bx + t * t * t * x1,
              u * u * u * y0 + 3 * u * u * t * ay + 3 * u * t * t * by + t * t * t * y1]);
      }
    } else if (c.type === "Z") { if (at && start) line(start); at = start; }
  }
  return segs.filter((s) => s[0] !== s[2] || s[1] !== s[3]);
}

function signedDistance(segs, x, y) {
  let best = Infinity, winding = 0;
  for (const [x0, y0, x1, y1] of segs) {
    const dx = x1 - x0, dy = y1 - y0;
    const t = Math.max(0, Math.min(1, ((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy)));
    const ex = x0 + t * dx - x, ey = y0 + t * dy - y;
    best = Math.min(best, ex * ex + ey * ey);
    if (y0 <= y ? y1 > y : y1 <= y) {   // crossing the horizontal ray to the right
      const cross = dx * (y - y0) - (x - x0) * dy;
      if (y1 > y0 ? cross > 0 : cross < 0) winding += y1 > y0 ? 1 : -1;
    }
  }
  const d = Math.sqrt(best);
  return winding !== 0 ? -d : d;
}

function glyphRecord(code, glyph) {
  const advance = Math.round(glyph.advanceWidth * scale);
  const segs = segmentsOf(glyph);
  if (!segs.length) return { id: code, width: 0, height: 0, left: 0, top: 0, advance, bitmap: null };
  let minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
  for (const s of segs) {
    minX = Math.min(minX, s[0], s[2]); maxX = Math.max(maxX, s[0], s[2]);
    minY = Math.min(minY, s[1], s[3]); maxY = Math.max(maxY, s[1], s[3]);
  }
  const left = Math.floor(minX), top = Math.ceil(maxY);
  const width = Math.ceil(maxX) - left, height = top - Math.floor(minY);
  const w = width + 2 * BORDER, h = height + 2 * BORDER;
  const bitmap = new Uint8Array(w * h);
  for (let row = 0; row < h; row++) {
    const y = top + BORDER - row - 0.5;   // pixel centres, row 0 at the top
    for (let col = 0; col < w; col++) {
      const x = left - BORDER + col + 0.5;
      const v = Math.round(255 - 255 * (signedDistance(segs, x, y) / RADIUS + CUTOFF));
      bitmap[row * w + col] = Math.max(0, Math.min(255, v));
    }
  }
  return { id: code, width, height, left, top, advance, bitmap };
}

// ---- protobuf (glyphs > fontstack > glyph) -----------------------------------------------------
function varint(out, v) {
  while (v > 127) { out.push((v & 127) | 128); v = Math.floor(v / 128); }
  out.push(v);
}
const zigzag = (v) => (v < 0 ? -2 * v - 1 : 2 * v);
function field(out, number, type, value) {   // type 0: varint, 2: bytes
  varint(out, number * 8 + type);
  if (type === 0) varint(out, value);
  else { varint(out, value.length); for (const b of value) out.push(b); }
}

function encodeGlyph(g) {
  const out = [];
  field(out, 1, 0, g.id);
  if (g.bitmap) field(out, 2, 2, g.bitmap);
  field(out, 3, 0, g.width);
  field(out, 4, 0, g.height);
  field(out, 5, 0, zigzag(g.left));
  field(out, 6, 0, zigzag(g.top));
  field(out, 7, 0, g.advance);
  return out;
}

function encodeRange(start, end, glyphs) {
  const stack = [];
  field(stack, 1, 2, Buffer.from(stackName, "utf8"));
  field(stack, 2, 2, Buffer.from(start + "-" + end, "utf8"));
  for (const g of glyphs) field(stack, 3, 2, encodeGlyph(g));
  const out = [];
  field(out, 1, 2, stack);
  return Buffer.from(out);
}

// ---- every range of the BMP, empty where the font has nothing ------------------------------------
const dir = path.join(outDir, stackName);
fs.mkdirSync(dir, { recursive: true });
let drawn = 0;
for (let start = 0; start < 65536; start += 256) {
  const glyphs = [];
  for (let code = start; code < start + 256; code++) {
    const index = font.charToGlyphIndex(String.fromCharCode(code));
    if (index > 0 && !(code >= 0xd800 && code < 0xe000)) glyphs.push(glyphRecord(code, font.glyphs.get(index)));
  }
  drawn += glyphs.length;
  fs.writeFileSync(path.join(dir, start + "-" + (start + 255) + ".pbf"), encodeRange(start, start + 255, glyphs));
}
console.error("glyphs: " + drawn + " characters of " + path.basename(fontFile) + " in " + dir);
