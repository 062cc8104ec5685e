#include "desktop_fixture.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <utility>

namespace zc {

namespace {

struct Canvas {
    RgbaPicture& p;
    void fill(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t rgb) {
        x0 = std::max(x0, 0), y0 = std::max(y0, 0);
        x1 = std::min(x1, p.width), y1 = std::min(y1, p.height);
        for (int32_t y = y0; y < y1; y++)
            for (int32_t x = x0; x < x1; x++) set(x, y, rgb);
    }
    void set(int32_t x, int32_t y, uint32_t rgb) {
        if (x < 0 || y < 0 || x >= p.width || y >= p.height) return;
        uint8_t* px = &p.px[(size_t(y) * p.width + x) * 4];
        px[0] = uint8_t(rgb >> 16);
        px[1] = uint8_t(rgb >> 8);
        px[2] = uint8_t(rgb);
        px[3] = 255;
    }
    void frame(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t rgb) {
        fill(x0, y0, x1, y0 + 1, rgb);
        fill(x0, y1 - 1, x1, y1, rgb);
        fill(x0, y0, x0 + 1, y1, rgb);
        fill(x1 - 1, y0, x1, y1, rgb);
    }
    // Words of pseudo-glyphs, 6x9 pixel cells with 1 px strokes, like small UI text.
    void text(int32_t x, int32_t y, int32_t maxX, std::mt19937& rng, uint32_t rgb) {
        int32_t cx = x;
        while (cx + 6 < maxX) {
            int word = 2 + int(rng() % 8);
            for (int c = 0; c < word && cx + 6 < maxX; c++, cx += 6) {
                uint32_t bits = rng();
                for (int gy = 0; gy < 7; gy++)
                    for (int gx = 0; gx < 5; gx++) {
                        // Vertical and horizontal strokes look more like letters than noise.
                        bool stem = (gx == 0 && (bits & 1)) || (gx == 4 && (bits & 2)) ||
                                    (gy == 0 && (bits & 4)) || (gy == 3 && (bits & 8)) || (gy == 6 && (bits & 16)) ||
                                    (gx == 2 && (bits & 32));
                        if (stem) set(cx + gx, y + gy + ((bits & 64) && gy > 4 ? 2 : 0), rgb);
                    }
            }
            cx += 6;
        }
    }
};

}  // namespace

RgbaPicture makeDesktop(int32_t w, int32_t h) {
    RgbaPicture p{w, h, Bytes(size_t(w) * h * 4)};
    Canvas c{p};
    std::mt19937 rng(20261216);
    // Wallpaper: a smooth diagonal gradient.
    for (int32_t y = 0; y < h; y++)
        for (int32_t x = 0; x < w; x++) {
            uint32_t r = 20 + 40 * x / w, g = 60 + 80 * y / h, b = 120 + 100 * (x + y) / (w + h);
            c.set(x, y, r << 16 | g << 8 | b);
        }
    // Desktop icons down the left edge.
    for (int32_t i = 0; i < h / 110; i++) {
        c.fill(24, 20 + i * 100, 72, 68 + i * 100, 0xE8C060 + uint32_t(i) * 0x101010);
        c.text(14, 74 + i * 100, 90, rng, 0xFFFFFF);
    }
    // Windows, back to front.
    struct Win {
        double x0, y0, x1, y1;
        uint32_t title, body;
    } wins[] = {
        {0.08, 0.06, 0.62, 0.70, 0x2B579A, 0xFFFFFF},  // a document
        {0.40, 0.20, 0.95, 0.88, 0x1E1E1E, 0x252526},  // a dark code editor
        {0.15, 0.45, 0.48, 0.92, 0xF3F3F3, 0xF9F9F9},  // a settings dialog
    };
    for (const Win& win : wins) {
        int32_t x0 = int32_t(win.x0 * w), y0 = int32_t(win.y0 * h), x1 = int32_t(win.x1 * w), y1 = int32_t(win.y1 * h);
        c.fill(x0 + 6, y0 + 6, x1 + 6, y1 + 6, 0x101820);  // shadow
        c.fill(x0, y0, x1, y1, win.body);
        c.fill(x0, y0, x1, y0 + 30, win.title);
        c.frame(x0, y0, x1, y1, 0x707070);
        bool dark = (win.body & 0xFF) < 0x80;
        uint32_t ink = dark ? 0xD4D4D4 : 0x202020;
        c.text(x0 + 10, y0 + 11, x0 + (x1 - x0) / 2, rng, dark ? 0xCCCCCC : (win.title < 0x800000 ? 0xFFFFFF : 0x000000));
        for (int i = 0; i < 3; i++) c.fill(x1 - 30 * (i + 1), y0 + 8, x1 - 30 * (i + 1) + 14, y0 + 22, 0xC0C0C0);
        // A sidebar panel and lines of text.
        int32_t side = x0 + (x1 - x0) / 5;
        c.fill(x0 + 1, y0 + 30, side, y1 - 1, dark ? 0x333337 : 0xEDEDED);
        for (int32_t y = y0 + 44; y + 12 < y1; y += 16) {
            c.text(x0 + 8, y, side - 4, rng, dark ? 0x9CDCFE : 0x444444);
            int32_t indent = dark ? int32_t(rng() % 6) * 24 : 0;
            uint32_t col = dark ? (rng() % 3 == 0 ? 0xCE9178 : rng() % 2 ? 0x569CD6 : ink) : ink;
            c.text(side + 12 + indent, y, x1 - 12 - int32_t(rng() % uint32_t(std::max(1, (x1 - side) / 3))), rng, col);
        }
    }
    // Taskbar with buttons and a clock.
    c.fill(0, h - 40, w, h, 0x202020);
    for (int32_t i = 0; i < 8; i++) c.fill(60 + i * 52, h - 34, 100 + i * 52, h - 6, i == 2 ? 0x3A3A3A : 0x2A2A2A);
    c.text(w - 90, h - 26, w - 10, rng, 0xFFFFFF);
    return p;
}

bool writePpm(const RgbaPicture& pic, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fprintf(f, "P6\n%d %d\n255\n", pic.width, pic.height);
    for (size_t i = 0; i < pic.px.size(); i += 4) std::fwrite(&pic.px[i], 1, 3, f);
    return std::fclose(f) == 0;
}

Bytes bgraOf(const RgbaPicture& pic) {
    Bytes out = pic.px;
    for (size_t i = 0; i + 3 < out.size(); i += 4) std::swap(out[i], out[i + 2]);
    return out;
}

}  // namespace zc
