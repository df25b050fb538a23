/*
 * Draws two kinds of picture from nothing but a name: a small SVG flag and a 320 by 180 WebP
 * landscape. flagSvg and mapWebp first check the name against the catalog, then go through cached,
 * which calls buildFlag or renderMapWebp on a miss and shares the finished bytes. Each drawing
 * seeds its own Rng with a hash of the name, so the same name repeats the same picture. That holds
 * only while the order and number of random draws stay as they are: one extra draw changes
 * everything drawn after it.
 */
#include "art.h"

#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "catalog.h"
#include "rng.h"

namespace kvsim {

namespace {

struct Rgb {
    std::uint8_t r, g, b;
};

const Rgb kPalette[] = {
    {0xd5, 0x2b, 0x1e}, {0xff, 0xff, 0xff}, {0x00, 0x39, 0xa6}, {0x00, 0x92, 0x46},
    {0xff, 0xce, 0x00}, {0x11, 0x11, 0x11}, {0xff, 0x88, 0x3e}, {0x75, 0xaa, 0xdb},
    {0x01, 0x21, 0x69}, {0xce, 0x11, 0x26},
};
// Follows the table, so adding a colour needs no other edit, but it changes the range of the draws
// and with it the existing flags.
constexpr std::size_t kPaletteSize = sizeof kPalette / sizeof kPalette[0];

std::string hex(Rgb c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
    return buf;
}

// The code goes into aria-label unescaped, so it must hold no markup characters; flagSvg lets only
// A to Z through.
std::string buildFlag(std::string_view code) {
    Rng rng(hashText(code));
    // Three distinct colours from the palette.
    std::size_t a = rng.below(kPaletteSize), b = rng.below(kPaletteSize - 1), c;
    // b is drawn from one value fewer and moved up past a, which makes it differ without a retry:
    // with a at 3, a draw of 2 stays 2 and a draw of 3 becomes 4.
    if (b >= a) ++b;
    // Repeats until c differs from both, so the number of draws taken before the layout is chosen
    // varies with the code.
    do {
        c = rng.below(kPaletteSize);
    } while (c == a || c == b);
    std::string A = hex(kPalette[a]), B = hex(kPalette[b]), C = hex(kPalette[c]);
    auto rect = [](int x, int y, int w, int h, const std::string& fill) {
        return "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
               std::to_string(w) + "\" height=\"" + std::to_string(h) + "\" fill=\"" + fill +
               "\"/>";
    };
    std::string body;
    switch (rng.below(7)) {
        case 0:  // three horizontal bands
            body = rect(0, 0, 30, 7, A) + rect(0, 7, 30, 6, B) + rect(0, 13, 30, 7, C);
            break;
        case 1:  // three vertical bands
            body = rect(0, 0, 10, 20, A) + rect(10, 0, 10, 20, B) + rect(20, 0, 10, 20, C);
            break;
        case 2:  // two bands
            body = rect(0, 0, 30, 10, A) + rect(0, 10, 30, 10, B);
            break;
        case 3:  // Nordic cross
            // Later shapes cover earlier ones: the bars of B are 5 wide and those of C 3 wide,
            // starting one unit further in, which leaves a one-unit edge of B around C.
            body = rect(0, 0, 30, 20, A) + rect(8, 0, 5, 20, B) + rect(0, 7, 30, 5, B) +
                   rect(9, 0, 3, 20, C) + rect(0, 8, 30, 3, C);
            break;
        case 4:  // disc on a field
            body =
                rect(0, 0, 30, 20, A) + "<circle cx=\"15\" cy=\"10\" r=\"6\" fill=\"" + B + "\"/>";
            break;
        case 5:  // bands with a hoist triangle
            body = rect(0, 0, 30, 10, A) + rect(0, 10, 30, 10, B) +
                   "<polygon points=\"0,0 13,10 0,20\" fill=\"" + C + "\"/>";
            break;
        // Takes the one remaining draw, 6. The five tips are listed every second one, so the
        // outline crosses itself into a star.
        default:  // star in the canton
            body = rect(0, 0, 30, 20, A) + rect(0, 0, 14, 10, B) +
                   "<polygon points=\"7,1.5 8.8,7 4,3.6 10,3.6 5.2,7\" fill=\"" + C + "\"/>";
            break;
    }
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"30\" height=\"20\" "
           "viewBox=\"0 0 30 20\" role=\"img\" aria-label=\"" +
           std::string(code) + "\">" + body + "</svg>\n";
}

// 5x7 pixel glyphs, one byte per row, the leftmost pixel in bit 4.
struct Glyph {
    char c;
    // 0x0e is 01110 in binary, which lights the middle three of the five columns.
    std::uint8_t rows[7];
};
const Glyph kFont[] = {
    {'A', {0x0e, 0x11, 0x11, 0x1f, 0x11, 0x11, 0x11}},
    {'B', {0x1e, 0x11, 0x11, 0x1e, 0x11, 0x11, 0x1e}},
    {'C', {0x0e, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0e}},
    {'D', {0x1e, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1e}},
    {'E', {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x1f}},
    {'F', {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x10}},
    {'G', {0x0e, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0f}},
    {'H', {0x11, 0x11, 0x11, 0x1f, 0x11, 0x11, 0x11}},
    {'I', {0x0e, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0c}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1f}},
    {'M', {0x11, 0x1b, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0e, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e}},
    {'P', {0x1e, 0x11, 0x11, 0x1e, 0x10, 0x10, 0x10}},
    {'Q', {0x0e, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0d}},
    {'R', {0x1e, 0x11, 0x11, 0x1e, 0x14, 0x12, 0x11}},
    {'S', {0x0f, 0x10, 0x10, 0x0e, 0x01, 0x01, 0x1e}},
    {'T', {0x1f, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0a, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0a}},
    {'X', {0x11, 0x11, 0x0a, 0x04, 0x0a, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0a, 0x04, 0x04, 0x04}},
    {'Z', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1f}},
    {'0', {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}},
    {'1', {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'2', {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}},
    {'3', {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e}},
    {'4', {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}},
    {'5', {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e}},
    {'6', {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}},
    {'7', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}},
    {'9', {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c}},
    {'_', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1f}},
    {'-', {0x00, 0x00, 0x00, 0x1f, 0x00, 0x00, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x0c}},
    {'/', {0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x10}},
};

// Lower case is folded to upper because the font has capitals only. A character outside the font
// gives nullptr, which text draws as a gap.
const Glyph* glyph(char c) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const auto& g : kFont)
        if (g.c == c) return &g;
    return nullptr;
}

// Packed RGB, three bytes a pixel, rows from the top with no padding; renderMapWebp relies on this
// when it gives the encoder a stride of width times 3.
class Canvas {
  public:
    Canvas(int w, int h) : w_(w), h_(h), px_(static_cast<std::size_t>(w * h * 3)) {}
    void set(int x, int y, Rgb c) {
        // Pixels off the canvas are dropped, so callers can draw shapes or long names across an
        // edge without clipping them first.
        if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
        auto* p = &px_[static_cast<std::size_t>((y * w_ + x) * 3)];
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    }
    // a is the weight of the new colour, from 0 to 1. Results are cut to whole numbers: 101 under
    // black at 0.55 becomes 45.
    void blend(int x, int y, Rgb c, double a) {
        if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
        auto* p = &px_[static_cast<std::size_t>((y * w_ + x) * 3)];
        p[0] = static_cast<std::uint8_t>(p[0] * (1 - a) + c.r * a);
        p[1] = static_cast<std::uint8_t>(p[1] * (1 - a) + c.g * a);
        p[2] = static_cast<std::uint8_t>(p[2] * (1 - a) + c.b * a);
    }
    // x and y are the top left corner of the first character. The walk is by byte, so a multi-byte
    // UTF-8 character leaves one gap for each of its bytes.
    void text(int x, int y, std::string_view s, int scale, Rgb c) {
        for (char ch : s) {
            if (const Glyph* g = glyph(ch))
                for (int row = 0; row < 7; ++row)
                    for (int col = 0; col < 5; ++col)
                        if (g->rows[row] & (0x10 >> col))
                            for (int dy = 0; dy < scale; ++dy)
                                for (int dx = 0; dx < scale; ++dx)
                                    set(x + col * scale + dx, y + row * scale + dy, c);
            // Five columns plus one empty one, taken even when there was no glyph.
            x += 6 * scale;
        }
    }
    int width() const { return w_; }
    int height() const { return h_; }
    const std::uint8_t* data() const { return px_.data(); }

  private:
    int w_, h_;
    std::vector<std::uint8_t> px_;
};

Rgb mix(Rgb a, Rgb b, double t) {
    return {static_cast<std::uint8_t>(a.r + (b.r - a.r) * t),
            static_cast<std::uint8_t>(a.g + (b.g - a.g) * t),
            static_cast<std::uint8_t>(a.b + (b.b - a.b) * t)};
}

// Braced initialisers are evaluated left to right, so red, green and blue take their draws in a
// fixed order; plain function arguments would not promise that.
Rgb randomColour(Rng& rng, int lo, int hi) {
    return {static_cast<std::uint8_t>(rng.range(lo, hi)),
            static_cast<std::uint8_t>(rng.range(lo, hi)),
            static_cast<std::uint8_t>(rng.range(lo, hi))};
}

}  // namespace

std::string renderMapWebp(std::string_view map) {
    constexpr int W = 320, H = 180;
    Rng rng(hashText(map));
    Canvas cv(W, H);
    Rgb skyTop = randomColour(rng, 20, 120), skyLow = randomColour(rng, 120, 250);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            cv.set(x, y, mix(skyTop, skyLow, double(y) / H));

    // A sun, then two ridges of "terrain" drawn from a few sine waves.
    int sx = static_cast<int>(rng.range(40, W - 40)), sy = static_cast<int>(rng.range(25, 70));
    int sr = static_cast<int>(rng.range(12, 26));
    Rgb sun = randomColour(rng, 200, 255);
    // Scans the square around the centre and keeps the points within the radius, comparing squares
    // to avoid a root.
    for (int y = sy - sr; y <= sy + sr; ++y)
        for (int x = sx - sr; x <= sx + sr; ++x)
            if ((x - sx) * (x - sx) + (y - sy) * (y - sy) <= sr * sr) cv.blend(x, y, sun, 0.85);
    // The second ridge is based lower, near row 126 against 99, and is painted over the first, so
    // it reads as the nearer one.
    for (int layer = 0; layer < 2; ++layer) {
        Rgb ground = randomColour(rng, 30 + layer * 20, 140 + layer * 30);
        double base = H * (0.55 + 0.15 * layer);
        double f1 = 0.01 + rng.unit() * 0.03, f2 = 0.04 + rng.unit() * 0.06;
        double p1 = rng.unit() * 6.28, p2 = rng.unit() * 6.28;
        double a1 = 8 + rng.unit() * 18, a2 = 2 + rng.unit() * 6;
        // Each column adds a long and a short wave to the base to find its top row, then fills
        // down to the bottom edge, darkening with depth.
        for (int x = 0; x < W; ++x) {
            int top =
                static_cast<int>(base + a1 * std::sin(x * f1 + p1) + a2 * std::sin(x * f2 + p2));
            for (int y = std::max(0, top); y < H; ++y)
                cv.set(x, y, mix(ground, {0, 0, 0}, 0.3 * (y - top) / H));
        }
    }

    // The map name on a dark strip along the bottom.
    for (int y = H - 26; y < H; ++y)
        for (int x = 0; x < W; ++x)
            cv.blend(x, y, {0, 0, 0}, 0.55);
    // Double size needs 12 pixels a character plus 8 at each side: 25 characters take 316 and fit,
    // 26 would take 328 and fall back to single size.
    int scale = map.size() * 12 + 16 <= static_cast<std::size_t>(W) ? 2 : 1;
    // Centres the 7 glyph rows on the middle of the 26-row strip, row 167: the text starts at row
    // 160 for scale 2 and at 164 for scale 1.
    int textY = H - 13 - 7 * scale / 2;
    // The black copy, one pixel right and down, is a shadow and must come before the white one.
    cv.text(9, textY + 1, map, scale, {0, 0, 0});
    cv.text(8, textY, map, scale, {255, 255, 255});

    std::uint8_t* out = nullptr;
    std::size_t size =
        WebPEncodeRGB(cv.data(), cv.width(), cv.height(), cv.width() * 3, 80.0f, &out);
    if (size == 0 || !out) throw std::runtime_error("webp encoding failed");
    std::string bytes(reinterpret_cast<const char*>(out), size);
    // The buffer belongs to libwebp and has to go back through WebPFree, after its bytes have been
    // copied.
    WebPFree(out);
    return bytes;
}

namespace {

// Looks the key up under the lock and draws only on a miss. If make throws, nothing is stored and
// the next request tries again.
template <class Make>
std::shared_ptr<const std::string> cached(
    std::unordered_map<std::string, std::shared_ptr<const std::string>>& cache, std::mutex& mu,
    std::string_view key, Make make) {
    {
        std::lock_guard lock(mu);
        auto it = cache.find(std::string(key));
        if (it != cache.end()) return it->second;
    }
    // Drawn outside the lock; two threads may both draw the same picture once, which is harmless.
    auto made = std::make_shared<const std::string>(make());
    std::lock_guard lock(mu);
    // emplace keeps an entry that is already there, so a thread that lost the race drops its own
    // picture and returns the stored one.
    return cache.emplace(std::string(key), std::move(made)).first->second;
}

// One mutex guards both maps. Entries are never removed, and the name checks in flagSvg and
// mapWebp keep unknown names from adding any.
std::mutex gArtMu;
std::unordered_map<std::string, std::shared_ptr<const std::string>> gFlags, gMaps;

}  // namespace

// Anything but A to Z gives nullptr, so "de" is refused while "DE" is looked up as "de", the
// catalog's spelling. An empty code passes the loop but matches no country.
std::shared_ptr<const std::string> flagSvg(std::string_view upperCode) {
    std::string lower;
    for (char c : upperCode) {
        if (c < 'A' || c > 'Z') return nullptr;
        lower.push_back(static_cast<char>(c - 'A' + 'a'));
    }
    if (!findCountry(lower)) return nullptr;
    return cached(gFlags, gArtMu, upperCode, [&] { return buildFlag(upperCode); });
}

// The check comes before the cache, so a map without art is neither drawn nor stored.
std::shared_ptr<const std::string> mapWebp(std::string_view map) {
    if (!mapHasArt(map)) return nullptr;
    return cached(gMaps, gArtMu, map, [&] { return renderMapWebp(map); });
}

}  // namespace kvsim
