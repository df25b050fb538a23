// Draws Korvane's 24 x 24 logo mark and writes it as a lossless WebP.
//   node frontend/tools/make_logo.mjs            rewrites frontend/img/logo.webp
// The artwork is computed here (no source image), so the committed file can always be made
// again from this script and cwebp (Debian package "webp").
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const SIZE = 24;
const SUPER = 8; // sub-samples per axis for anti-aliasing

const ACCENT = [255, 70, 85];
const ACCENT_DARK = [198, 40, 40];
const PLATE = [30, 32, 41];
const WHITE = [255, 255, 255];

function roundedRectInside(x, y, inset, radius) {
    const lo = inset;
    const hi = SIZE - inset;
    const cx = Math.min(Math.max(x, lo + radius), hi - radius);
    const cy = Math.min(Math.max(y, lo + radius), hi - radius);
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2 && x >= lo && x <= hi && y >= lo && y <= hi;
}

// Distance from point p to segment ab.
function segmentDistance(px, py, ax, ay, bx, by) {
    const dx = bx - ax;
    const dy = by - ay;
    const t = Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)));
    return Math.hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// One sub-sample: returns [r, g, b, a] with a in 0..1.
function sample(x, y) {
    if (!roundedRectInside(x, y, 0.5, 6)) return [0, 0, 0, 0];
    // Plate: a diagonal red gradient under a dark inner field.
    const t = (x + y) / (2 * SIZE);
    const edge = ACCENT.map((c, i) => c + (ACCENT_DARK[i] - c) * t);
    if (!roundedRectInside(x, y, 2, 4.5)) return [...edge, 1];
    // The mark: a white K whose arms open towards a red dot.
    const stem = segmentDistance(x, y, 7.5, 6.5, 7.5, 17.5) <= 1.35;
    const upper = segmentDistance(x, y, 8.5, 12, 16.5, 6.5) <= 1.35;
    const lower = segmentDistance(x, y, 8.5, 12, 16.5, 17.5) <= 1.35;
    const tip = Math.hypot(x - 17.2, y - 12) <= 1.6;
    if (stem || upper || lower) return [...WHITE, 1];
    if (tip) return [...ACCENT, 1];
    return [...PLATE, 1];
}

function render() {
    const pixels = Buffer.alloc(SIZE * SIZE * 4);
    for (let py = 0; py < SIZE; py++) {
        for (let px = 0; px < SIZE; px++) {
            let r = 0, g = 0, b = 0, a = 0;
            for (let sy = 0; sy < SUPER; sy++) {
                for (let sx = 0; sx < SUPER; sx++) {
                    const [sr, sg, sb, sa] = sample(px + (sx + 0.5) / SUPER, py + (sy + 0.5) / SUPER);
                    r += sr * sa;
                    g += sg * sa;
                    b += sb * sa;
                    a += sa;
                }
            }
            const o = (py * SIZE + px) * 4;
            pixels[o] = a ? Math.round(r / a) : 0;
            pixels[o + 1] = a ? Math.round(g / a) : 0;
            pixels[o + 2] = a ? Math.round(b / a) : 0;
            pixels[o + 3] = Math.round((a / (SUPER * SUPER)) * 255);
        }
    }
    return pixels;
}

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2] || join(here, '..', 'img', 'logo.webp');
const dir = mkdtempSync(join(tmpdir(), 'kv-logo-'));
try {
    const pam = join(dir, 'logo.pam');
    const header = `P7\nWIDTH ${SIZE}\nHEIGHT ${SIZE}\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n`;
    writeFileSync(pam, Buffer.concat([Buffer.from(header, 'ascii'), render()]));
    execFileSync('cwebp', ['-quiet', '-lossless', '-exact', '-z', '9', '-metadata', 'none', pam, '-o', out]);
} finally {
    rmSync(dir, { recursive: true, force: true });
}
console.log(`wrote ${out}`);
