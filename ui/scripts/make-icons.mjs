// Draws the application icons (a rounded tile with a prompt chevron and a cursor bar)
// and writes them as PNG, ICO and ICNS files into public/ and app/assets/.
import { deflateSync } from 'node:zlib'
import { writeFileSync, mkdirSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const root = join(dirname(fileURLToPath(import.meta.url)), '..')

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})
function crc32(buf) {
  let c = 0xffffffff
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}
function chunk(type, data) {
  const len = Buffer.alloc(4)
  len.writeUInt32BE(data.length)
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data])
  const crc = Buffer.alloc(4)
  crc.writeUInt32BE(crc32(body))
  return Buffer.concat([len, body, crc])
}
function encodePng(size, rgba) {
  const raw = Buffer.alloc((size * 4 + 1) * size)
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0
    rgba.copy(raw, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4)
  }
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(size, 0)
  ihdr.writeUInt32BE(size, 4)
  ihdr[8] = 8
  ihdr[9] = 6
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ])
}

// Signed distance helpers in unit coordinates (0..1).
function roundedRectDist(x, y, cx, cy, hw, hh, r) {
  const qx = Math.abs(x - cx) - hw + r
  const qy = Math.abs(y - cy) - hh + r
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r
}
function segmentDist(x, y, ax, ay, bx, by) {
  const px = x - ax, py = y - ay, dx = bx - ax, dy = by - ay
  const t = Math.max(0, Math.min(1, (px * dx + py * dy) / (dx * dx + dy * dy)))
  return Math.hypot(px - dx * t, py - dy * t)
}
const cover = (d, aa) => Math.max(0, Math.min(1, 0.5 - d / aa))

function draw(size) {
  const px = Buffer.alloc(size * size * 4)
  const aa = 1 / size
  for (let j = 0; j < size; j++) {
    for (let i = 0; i < size; i++) {
      const x = (i + 0.5) / size, y = (j + 0.5) / size
      const tile = cover(roundedRectDist(x, y, 0.5, 0.5, 0.44, 0.44, 0.11), aa)
      // Tile: deep navy with a cyan-to-green diagonal tint.
      const t = (x + y) / 2
      let r = 11 + 6 * t, g = 20 + 30 * t, b = 38 + 20 * (1 - t)
      const chevron = Math.min(segmentDist(x, y, 0.27, 0.33, 0.45, 0.5), segmentDist(x, y, 0.45, 0.5, 0.27, 0.67))
      const cv = cover(chevron - 0.045, aa)
      r += (6 - r) * cv; g += (182 - g) * cv; b += (212 - b) * cv
      const bar = cover(roundedRectDist(x, y, 0.64, 0.65, 0.12, 0.035, 0.03), aa)
      r += (16 - r) * bar; g += (185 - g) * bar; b += (129 - b) * bar
      const o = (j * size + i) * 4
      px[o] = Math.round(r); px[o + 1] = Math.round(g); px[o + 2] = Math.round(b); px[o + 3] = Math.round(255 * tile)
    }
  }
  return encodePng(size, px)
}

const cache = new Map()
const png = (size) => { if (!cache.has(size)) cache.set(size, draw(size)); return cache.get(size) }

function ico(sizes) {
  const images = sizes.map(png)
  const head = Buffer.alloc(6 + 16 * sizes.length)
  head.writeUInt16LE(0, 0); head.writeUInt16LE(1, 2); head.writeUInt16LE(sizes.length, 4)
  let offset = head.length
  sizes.forEach((s, k) => {
    const e = 6 + 16 * k
    head[e] = s >= 256 ? 0 : s; head[e + 1] = s >= 256 ? 0 : s
    head.writeUInt16LE(1, e + 4); head.writeUInt16LE(32, e + 6)
    head.writeUInt32LE(images[k].length, e + 8); head.writeUInt32LE(offset, e + 12)
    offset += images[k].length
  })
  return Buffer.concat([head, ...images])
}
function icns(entries) {
  const parts = entries.map(([type, size]) => {
    const data = png(size)
    const h = Buffer.alloc(8)
    h.write(type, 0, 'ascii'); h.writeUInt32BE(data.length + 8, 4)
    return Buffer.concat([h, data])
  })
  const body = Buffer.concat(parts)
  const h = Buffer.alloc(8)
  h.write('icns', 0, 'ascii'); h.writeUInt32BE(body.length + 8, 4)
  return Buffer.concat([h, body])
}

const out = (rel, data) => { const p = join(root, rel); mkdirSync(dirname(p), { recursive: true }); writeFileSync(p, data) }
const pngs = {
  'public/icon.png': 512, 'public/icons/32x32.png': 32, 'public/icons/64x64.png': 64,
  'public/icons/128x128.png': 128, 'public/icons/128x128@2x.png': 256, 'public/icons/icon.png': 512,
  'public/icons/tarnvale-icon.png': 1024, 'public/icons/tarnvale-icon-large.png': 1024,
  'public/icons/Square30x30Logo.png': 30, 'public/icons/Square44x44Logo.png': 44,
  'public/icons/Square71x71Logo.png': 71, 'public/icons/Square89x89Logo.png': 89,
  'public/icons/Square107x107Logo.png': 107, 'public/icons/Square142x142Logo.png': 142,
  'public/icons/Square150x150Logo.png': 150, 'public/icons/Square284x284Logo.png': 284,
  'public/icons/Square310x310Logo.png': 310, 'public/icons/StoreLogo.png': 50,
  'app/assets/icon.png': 256,
}
for (const [rel, size] of Object.entries(pngs)) out(rel, png(size))
out('public/favicon.ico', ico([16, 32, 48]))
out('public/icons/icon.ico', ico([16, 32, 48, 256]))
out('public/icons/icon.icns', icns([['icp4', 16], ['icp5', 32], ['ic07', 128], ['ic08', 256], ['ic09', 512]]))
