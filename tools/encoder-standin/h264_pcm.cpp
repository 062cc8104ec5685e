#include "tools/encoder-standin/h264_pcm.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zc::encstandin {
namespace {

class BitWriter {
public:
    void bits(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bit((value >> i) & 1u);
    }
    void bit(unsigned b) {
        cur_ = uint8_t(cur_ << 1 | (b & 1u));
        if (++n_ == 8) {
            out_.push_back(cur_);
            cur_ = 0;
            n_ = 0;
        }
    }
    void ue(uint32_t v) {
        const uint64_t x = uint64_t(v) + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        bits(0, len);
        for (int i = len; i >= 0; --i) bit(unsigned(x >> i) & 1u);
    }
    void se(int32_t v) { ue(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * int64_t(v))); }
    void alignZero() {
        while (n_ != 0) bit(0);
    }
    bool aligned() const { return n_ == 0; }
    // Whole bytes, only at a byte boundary.
    void bytes(const uint8_t* p, size_t n) { out_.insert(out_.end(), p, p + n); }
    void trailing() {
        bit(1);
        alignZero();
    }
    std::vector<uint8_t>& data() { return out_; }
    void reserve(size_t n) { out_.reserve(n); }

private:
    std::vector<uint8_t> out_;
    uint8_t cur_ = 0;
    int n_ = 0;
};

constexpr int kMbSize = 16;

std::vector<uint8_t> sequenceParameterSet(int width, int height) {
    const int mbsW = (width + kMbSize - 1) / kMbSize;
    const int mbsH = (height + kMbSize - 1) / kMbSize;
    BitWriter w;
    w.bits(66, 8);  // Baseline: I_PCM needs no more, and every decoder has it
    w.bits(0b11000000, 8);  // constraint_set0 and set1 (constrained baseline)
    // Level 5.1 covers 36864 macroblocks a picture; larger pictures claim 6.2.
    w.bits(mbsW * mbsH <= 36864 ? 51 : 62, 8);
    w.ue(0);   // seq_parameter_set_id
    w.ue(0);   // log2_max_frame_num_minus4: frame_num has 4 bits
    w.ue(2);   // pic_order_cnt_type 2: output order is decoding order
    w.ue(1);   // max_num_ref_frames
    w.bit(0);  // gaps_in_frame_num_value_allowed_flag
    w.ue(uint32_t(mbsW - 1));
    w.ue(uint32_t(mbsH - 1));
    w.bit(1);  // frame_mbs_only_flag
    w.bit(1);  // direct_8x8_inference_flag
    const int cropRight = mbsW * kMbSize - width;
    const int cropBottom = mbsH * kMbSize - height;
    if (cropRight || cropBottom) {
        // In 4:2:0 frames the crop unit is two samples, so an odd size cannot be cropped to
        // exactly; the caller pads odd sizes and the decoder shows one extra column or row.
        w.bit(1);
        w.ue(0);
        w.ue(uint32_t(cropRight / 2));
        w.ue(0);
        w.ue(uint32_t(cropBottom / 2));
    } else {
        w.bit(0);
    }
    w.bit(1);  // vui_parameters_present_flag
    w.bit(0);  // aspect_ratio_info_present_flag
    w.bit(0);  // overscan_info_present_flag
    w.bit(1);  // video_signal_type_present_flag
    w.bits(5, 3);  // video_format: unspecified
    w.bit(0);      // video_full_range_flag: limited range
    w.bit(1);      // colour_description_present_flag
    w.bits(1, 8);  // colour_primaries BT.709
    w.bits(1, 8);  // transfer_characteristics BT.709
    w.bits(1, 8);  // matrix_coefficients BT.709
    w.bit(0);      // chroma_loc_info_present_flag
    w.bit(0);      // timing_info_present_flag
    w.bit(0);      // nal_hrd_parameters_present_flag
    w.bit(0);      // vcl_hrd_parameters_present_flag
    w.bit(0);      // pic_struct_present_flag
    w.bit(1);      // bitstream_restriction_flag: lets a decoder output each picture at once
    w.bit(1);      // motion_vectors_over_pic_boundaries_flag
    w.ue(0);       // max_bytes_per_pic_denom
    w.ue(0);       // max_bits_per_mb_denom
    w.ue(16);      // log2_max_mv_length_horizontal
    w.ue(16);      // log2_max_mv_length_vertical
    w.ue(0);       // max_num_reorder_frames
    w.ue(1);       // max_dec_frame_buffering
    w.trailing();
    return std::move(w.data());
}

std::vector<uint8_t> pictureParameterSet() {
    BitWriter w;
    w.ue(0);   // pic_parameter_set_id
    w.ue(0);   // seq_parameter_set_id
    w.bit(0);  // entropy_coding_mode_flag: CAVLC
    w.bit(0);  // bottom_field_pic_order_in_frame_present_flag
    w.ue(0);   // num_slice_groups_minus1
    w.ue(0);   // num_ref_idx_l0_default_active_minus1
    w.ue(0);   // num_ref_idx_l1_default_active_minus1
    w.bit(0);  // weighted_pred_flag
    w.bits(0, 2);  // weighted_bipred_idc
    w.se(0);   // pic_init_qp_minus26
    w.se(0);   // pic_init_qs_minus26
    w.se(0);   // chroma_qp_index_offset
    w.bit(1);  // deblocking_filter_control_present_flag
    w.bit(0);  // constrained_intra_pred_flag
    w.bit(0);  // redundant_pic_cnt_present_flag
    w.trailing();
    return std::move(w.data());
}

// BT.709 limited range, from 8-bit RGB. Integer arithmetic with 16 fractional bits.
inline uint8_t clamp8(int v) { return uint8_t(std::clamp(v, 0, 255)); }
inline int lumaOf(int r, int g, int b) {
    // 219/255 * (0.2126 R + 0.7152 G + 0.0722 B) + 16
    return (11966 * r + 40254 * g + 4064 * b + (16 << 16) + 32768) >> 16;
}
// Chroma from the sums of a 2x2 block's components (hence 18 fractional bits, not 16).
inline int cbOf4(int r, int g, int b) {
    // 224/255 * (B - Y') / 1.8556 + 128
    return (-6596 * r - 22189 * g + 28784 * b + (128 << 18) + (1 << 17)) >> 18;
}
inline int crOf4(int r, int g, int b) {
    // 224/255 * (R - Y') / 1.5748 + 128
    return (28784 * r - 26145 * g - 2639 * b + (128 << 18) + (1 << 17)) >> 18;
}

}  // namespace

void appendNal(std::vector<uint8_t>& out, uint8_t header, const std::vector<uint8_t>& rbsp) {
    // At most one escape byte per two payload bytes; written through a pointer, then trimmed:
    // pictures are megabytes and this runs for every one.
    const size_t base = out.size();
    out.resize(base + 5 + rbsp.size() + rbsp.size() / 2 + 1);
    uint8_t* d = out.data() + base;
    *d++ = 0;
    *d++ = 0;
    *d++ = 0;
    *d++ = 1;
    *d++ = header;
    // Runs without a zero byte are copied whole; only their first byte can need an escape.
    int zeros = 0;
    const uint8_t* s = rbsp.data();
    const uint8_t* const end = s + rbsp.size();
    while (s < end) {
        if (*s != 0) {
            const void* z = std::memchr(s, 0, size_t(end - s));
            const uint8_t* stop = z ? static_cast<const uint8_t*>(z) : end;
            if (zeros >= 2 && *s <= 3) *d++ = 3;
            std::memcpy(d, s, size_t(stop - s));
            d += stop - s;
            s = stop;
            zeros = 0;
            continue;
        }
        if (zeros >= 2) {
            *d++ = 3;
            zeros = 0;
        }
        *d++ = 0;
        ++zeros;
        ++s;
    }
    out.resize(size_t(d - out.data()));
}

AccessUnit PcmH264Writer::encode(const RgbPicture& pic, bool forceIdr) {
    if (pic.width < 1 || pic.height < 1 || pic.width > 16384 || pic.height > 16384 || !pic.pixels ||
        pic.pitch < size_t(pic.width) * 4)
        throw std::invalid_argument("picture size");
    AccessUnit au;
    au.idr = forceIdr || !started_ || pic.width != width_ || pic.height != height_;
    started_ = true;
    width_ = pic.width;
    height_ = pic.height;

    // Access unit delimiter: primary_pic_type 0 (I slices only).
    appendNal(au.bytes, 0x09, {0x10});
    if (au.idr) {
        appendNal(au.bytes, 0x67, sequenceParameterSet(pic.width, pic.height));
        appendNal(au.bytes, 0x68, pictureParameterSet());
        frameNum_ = 0;
    }

    const int mbsW = (pic.width + kMbSize - 1) / kMbSize;
    const int mbsH = (pic.height + kMbSize - 1) / kMbSize;
    BitWriter w;
    w.reserve(size_t(mbsW) * mbsH * 386 + 64);
    w.ue(0);  // first_mb_in_slice
    w.ue(7);  // slice_type: I, and every slice of the picture is I
    w.ue(0);  // pic_parameter_set_id
    w.bits(frameNum_, 4);
    if (au.idr) w.ue(idrPicId_);
    // dec_ref_pic_marking: every picture is a reference picture, marked by sliding window.
    if (au.idr) {
        w.bit(0);  // no_output_of_prior_pics_flag
        w.bit(0);  // long_term_reference_flag
    } else {
        w.bit(0);  // adaptive_ref_pic_marking_mode_flag
    }
    w.se(0);  // slice_qp_delta
    w.ue(1);  // disable_deblocking_filter_idc: the samples are exact, leave them alone

    const int rMap = pic.order == ByteOrder::BGRA ? 2 : 0;
    const int bMap = pic.order == ByteOrder::BGRA ? 0 : 2;
    // Pixels past the right and bottom edges repeat the last column and row.
    auto row = [&](int y) { return pic.pixels + size_t(std::min(y, pic.height - 1)) * pic.pitch; };
    auto col = [&](int x) { return size_t(std::min(x, pic.width - 1)) * 4; };
    uint8_t luma[256], cb[64], cr[64];
    for (int my = 0; my < mbsH; ++my) {
        for (int mx = 0; mx < mbsW; ++mx) {
            for (int y = 0; y < 16; ++y) {
                const uint8_t* r = row(my * 16 + y);
                for (int x = 0; x < 16; ++x) {
                    const uint8_t* p = r + col(mx * 16 + x);
                    luma[y * 16 + x] = clamp8(lumaOf(p[rMap], p[1], p[bMap]));
                }
            }
            for (int y = 0; y < 8; ++y) {
                const uint8_t* r0 = row(my * 16 + 2 * y);
                const uint8_t* r1 = row(my * 16 + 2 * y + 1);
                for (int x = 0; x < 8; ++x) {
                    const size_t c0 = col(mx * 16 + 2 * x), c1 = col(mx * 16 + 2 * x + 1);
                    const int r = r0[c0 + rMap] + r0[c1 + rMap] + r1[c0 + rMap] + r1[c1 + rMap];
                    const int g = r0[c0 + 1] + r0[c1 + 1] + r1[c0 + 1] + r1[c1 + 1];
                    const int b = r0[c0 + bMap] + r0[c1 + bMap] + r1[c0 + bMap] + r1[c1 + bMap];
                    cb[y * 8 + x] = clamp8(cbOf4(r, g, b));
                    cr[y * 8 + x] = clamp8(crOf4(r, g, b));
                }
            }
            w.ue(25);  // mb_type I_PCM
            w.alignZero();
            w.bytes(luma, 256);
            w.bytes(cb, 64);
            w.bytes(cr, 64);
        }
    }
    w.trailing();
    appendNal(au.bytes, au.idr ? 0x65 : 0x61, w.data());

    if (au.idr) idrPicId_ = (idrPicId_ + 1) & 0xFFFF;  // consecutive IDR pictures must differ
    frameNum_ = (frameNum_ + 1) & 15;
    return au;
}

}  // namespace zc::encstandin
