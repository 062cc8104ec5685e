// Reading a Direct3D 11 texture back to memory, as a real encoder reads its input: through the
// device the driver gave the runtime, with a staging copy on that device's immediate context.
#pragma once
#include <d3d11.h>

#include <string>
#include <vector>

#include "tools/encoder-standin/h264_pcm.h"

namespace zc::encstandin {

struct Readback {
    std::vector<uint8_t> pixels;
    size_t pitch = 0;
    int width = 0;
    int height = 0;
    ByteOrder order = ByteOrder::BGRA;
    RgbPicture picture() const { return {pixels.data(), pitch, width, height, order}; }
};

// Copies mip level 0 of `texture` through `device`. False with a reason when the texture is not
// 8-bit RGBA/BGRA, belongs to another device, or a Direct3D call fails.
bool readTexture(ID3D11Device* device, ID3D11Texture2D* texture, Readback& out, std::string& why);

// "WIDTHxHEIGHT dxgi=FORMAT" of a texture, for the record.
std::string describeTexture(ID3D11Texture2D* texture);

}  // namespace zc::encstandin
