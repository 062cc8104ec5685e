#include "host/picture/tiles.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The library's own header wants the standard I/O types declared first.
#include <jpeglib.h>

namespace zc {

int32_t tileMcus(int32_t width) {
    const int32_t mcus = std::max((width + 15) / 16, 1);
    int32_t best = 0;
    for (int32_t d = 4; d <= 16; d++)
        if (mcus % d == 0 && (best == 0 || std::abs(d - 8) <= std::abs(best - 8))) best = d;
    return best ? best : mcus;
}

namespace {

struct ErrorJump {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

[[noreturn]] void onError(j_common_ptr c) { std::longjmp(reinterpret_cast<ErrorJump*>(c->err)->jump, 1); }
void onMessage(j_common_ptr, int) {}

// Columns x0 .. x0 + w - 1 of `band` as one JPEG with a restart interval of `interval` blocks,
// into a buffer the library allocated (free()d by the caller); false when the encoder fails.
// The rows and columns the blocks reach past the band repeat its last row and column.
bool encodeColumns(const YccView& band, int32_t x0, int32_t w, int q, int32_t interval, unsigned char** out,
                   unsigned long* size) {
    const int32_t h = band.height, cw = (band.width + 1) / 2, ch = (h + 1) / 2;
    const int32_t cx0 = x0 / 2, cwSub = (w + 1) / 2;
    // What the encoder reads of a row: whole blocks of 8 in each plane.
    const int32_t readY = (w + 7) / 8 * 8, readC = (cwSub + 7) / 8 * 8;
    const bool padY = x0 + readY > band.width, padC = cx0 + readC > cw;
    // Rows that reach past the band's right edge are copied here with the edge repeated.
    std::vector<uint8_t> edge(size_t(padY ? 16 * readY : 0) + size_t(padC ? 16 * readC : 0));
    uint8_t* edgeY = edge.data();
    uint8_t* edgeC = edge.data() + (padY ? 16 * readY : 0);

    ErrorJump err;
    jpeg_compress_struct c;
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = onError;
    err.mgr.emit_message = onMessage;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&c);
        return false;
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, out, size);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = 3;
    c.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, JCS_YCbCr);
    c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 2;
    for (int i = 1; i < 3; i++) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    jpeg_set_quality(&c, q, TRUE);
    c.raw_data_in = TRUE;
    c.restart_interval = unsigned(interval);
    // No JFIF density or comment differences between pieces: the header is shared.
    jpeg_start_compress(&c, TRUE);
    JSAMPROW ys[16], cbs[8], crs[8];
    JSAMPARRAY planes[3] = {ys, cbs, crs};
    for (int32_t row = 0; row < h; row += 16) {
        for (int32_t i = 0; i < 16; i++) {
            const int32_t r = std::min(row + i, h - 1);
            const uint8_t* src = band.y + size_t(r) * size_t(band.strideY) + size_t(x0);
            if (padY) {
                uint8_t* d = edgeY + size_t(i) * size_t(readY);
                const int32_t have = band.width - x0;
                std::memcpy(d, src, size_t(have));
                std::memset(d + have, src[have - 1], size_t(readY - have));
                ys[i] = d;
            } else {
                ys[i] = const_cast<JSAMPROW>(src);
            }
        }
        for (int32_t i = 0; i < 8; i++) {
            const int32_t r = std::min(row / 2 + i, ch - 1);
            const uint8_t* cb = band.cb + size_t(r) * size_t(band.strideC) + size_t(cx0);
            const uint8_t* cr = band.cr + size_t(r) * size_t(band.strideC) + size_t(cx0);
            if (padC) {
                uint8_t* d = edgeC + size_t(2 * i) * size_t(readC);
                const int32_t have = cw - cx0;
                std::memcpy(d, cb, size_t(have));
                std::memset(d + have, cb[have - 1], size_t(readC - have));
                std::memcpy(d + readC, cr, size_t(have));
                std::memset(d + readC + have, cr[have - 1], size_t(readC - have));
                cbs[i] = d;
                crs[i] = d + readC;
            } else {
                cbs[i] = const_cast<JSAMPROW>(cb);
                crs[i] = const_cast<JSAMPROW>(cr);
            }
        }
        jpeg_write_raw_data(&c, planes, 16);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return true;
}

// The header (up to the scan's data) and the pieces between restart markers of a JPEG the
// encoder above wrote; false for anything else.
bool split(const uint8_t* p, size_t n, Bytes& header, std::vector<Bytes>& pieces) {
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8 || p[n - 2] != 0xFF || p[n - 1] != 0xD9) return false;
    size_t i = 2;
    for (;;) {
        if (i + 4 > n || p[i] != 0xFF) return false;
        const uint8_t marker = p[i + 1];
        const size_t len = (size_t(p[i + 2]) << 8) | p[i + 3];
        if (len < 2 || i + 2 + len > n) return false;
        i += 2 + len;
        if (marker == 0xDA) break;
    }
    header.assign(p, p + i);
    pieces.clear();
    const size_t end = n - 2;
    size_t from = i;
    for (size_t k = i; k + 1 < end; k++) {
        if (p[k] != 0xFF) continue;
        if (p[k + 1] >= 0xD0 && p[k + 1] <= 0xD7) {
            pieces.emplace_back(p + from, p + k);
            from = k + 2;
            k++;
        } else if (p[k + 1] == 0x00) {
            k++;  // a stuffed 0xFF of the data
        } else {
            return false;
        }
    }
    pieces.emplace_back(p + from, p + end);
    return true;
}

// Where the frame header keeps the picture's height and width.
bool setSize(Bytes& header, int32_t w, int32_t h) {
    for (size_t i = 2; i + 9 <= header.size();) {
        if (header[i] != 0xFF) return false;
        const size_t len = (size_t(header[i + 2]) << 8) | header[i + 3];
        if (header[i + 1] == 0xC0) {
            header[i + 5] = uint8_t(h >> 8);
            header[i + 6] = uint8_t(h);
            header[i + 7] = uint8_t(w >> 8);
            header[i + 8] = uint8_t(w);
            return true;
        }
        i += 2 + len;
    }
    return false;
}

}  // namespace

Bytes encodeTiledBand(const YccView& band, int q, const std::vector<bool>* changed, BandPieces& pieces) {
    const int32_t W = band.width, H = band.height;
    if (W <= 0 || H <= 0 || W > 65535 || H > 65535) {
        pieces = {};
        return {};
    }
    const int32_t t = tileMcus(W), tileW = t * 16;
    const int32_t columns = (W + tileW - 1) / tileW, rows = (H + 15) / 16;
    const bool reuse = changed && int32_t(changed->size()) == columns && pieces.q == q && pieces.width == W &&
                       pieces.height == H && pieces.segments.size() == size_t(rows) * size_t(columns);
    if (!reuse) {
        pieces = {};
        pieces.segments.resize(size_t(rows) * size_t(columns));
    }
    // Runs of neighbouring columns to encode, each in one go.
    for (int32_t c0 = 0; c0 < columns;) {
        if (reuse && !(*changed)[size_t(c0)]) {
            c0++;
            continue;
        }
        int32_t c1 = c0 + 1;
        while (c1 < columns && (!reuse || (*changed)[size_t(c1)])) c1++;
        const int32_t x0 = c0 * tileW, w = std::min(c1 * tileW, W) - x0;
        unsigned char* out = nullptr;
        unsigned long size = 0;
        Bytes header;
        std::vector<Bytes> got;
        const bool ok = encodeColumns(band, x0, w, q, t, &out, &size) && split(out, size, header, got) &&
                        got.size() == size_t(rows) * size_t(c1 - c0) && setSize(header, W, H);
        std::free(out);
        if (!ok) {
            pieces = {};
            return {};
        }
        for (int32_t r = 0; r < rows; r++)
            for (int32_t c = c0; c < c1; c++)
                pieces.segments[size_t(r) * size_t(columns) + size_t(c)] =
                    std::move(got[size_t(r) * size_t(c1 - c0) + size_t(c - c0)]);
        pieces.header = std::move(header);
        c0 = c1;
    }
    pieces.q = q;
    pieces.width = W;
    pieces.height = H;
    size_t total = pieces.header.size() + 2;
    for (const Bytes& s : pieces.segments) total += s.size() + 2;
    Bytes jpeg;
    jpeg.reserve(total);
    jpeg.insert(jpeg.end(), pieces.header.begin(), pieces.header.end());
    for (size_t i = 0; i < pieces.segments.size(); i++) {
        if (i > 0) {
            jpeg.push_back(0xFF);
            jpeg.push_back(uint8_t(0xD0 + (i - 1) % 8));
        }
        jpeg.insert(jpeg.end(), pieces.segments[i].begin(), pieces.segments[i].end());
    }
    jpeg.push_back(0xFF);
    jpeg.push_back(0xD9);
    return jpeg;
}

std::vector<bool> changedTiles(const YccPicture& a, const YccPicture& b, int32_t y0, int32_t y1) {
    const int32_t W = b.width, tileW = tileMcus(W) * 16;
    const int32_t columns = (W + tileW - 1) / tileW;
    std::vector<bool> out(size_t(columns), true);
    if (a.width != b.width || a.height != b.height) return out;
    const size_t w = size_t(W), cw = size_t((W + 1) / 2);
    for (int32_t c = 0; c < columns; c++) {
        const size_t x0 = size_t(c * tileW), x1 = std::min(size_t((c + 1) * tileW), w);
        const size_t cx0 = x0 / 2, cx1 = std::min((x1 + 1) / 2, cw);
        bool diff = false;
        for (int32_t r = y0; r < y1 && !diff; r++)
            diff = std::memcmp(&a.y[size_t(r) * w + x0], &b.y[size_t(r) * w + x0], x1 - x0) != 0;
        for (int32_t r = y0 / 2; r < (y1 + 1) / 2 && !diff; r++)
            diff = std::memcmp(&a.cb[size_t(r) * cw + cx0], &b.cb[size_t(r) * cw + cx0], cx1 - cx0) != 0 ||
                   std::memcmp(&a.cr[size_t(r) * cw + cx0], &b.cr[size_t(r) * cw + cx0], cx1 - cx0) != 0;
        out[size_t(c)] = diff;
    }
    return out;
}

}  // namespace zc
