// The NAL unit types of an Annex-B access unit in stream order, for tests that check what an
// encoder (or a stand-in for one) put into a picture: delimiter, parameter sets, slices.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zc::encstandin {

inline std::vector<int> nalTypes(const std::vector<uint8_t>& au, bool hevc) {
    std::vector<int> types;
    for (size_t i = 0; i + 3 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            types.push_back(hevc ? (au[i + 3] >> 1) & 0x3F : au[i + 3] & 0x1F);
            i += 2;
        }
    }
    return types;
}

}  // namespace zc::encstandin
