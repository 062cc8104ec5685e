// The ffmpeg stand-in's pieces, apart from its main so tests can check them.
#pragma once
#include <string>
#include <vector>

namespace zc::standin {

// What a stream run asks for.
struct StreamRun {
    int fps = 0;
    bool hevc = false;
    int grabber = 0;  // 0: ddagrab, 1: gdigrab
    std::string encoder;
};

// True for a well-formed probe run of `encoder`; `withOptions` tells whether options followed it.
bool parseProbe(const std::vector<std::string>& args, std::string& encoder, bool& withOptions);
// "" when `args` is a well-formed stream run (filled into `run`), else what is wrong with it.
std::string parseStream(const std::vector<std::string>& args, StreamRun& run);
// Whether the accept list lets this probe pass: "name" passes with or without options,
// "name:plain" only without. Entries are separated by blanks, commas or line breaks.
bool accepts(const std::string& list, const std::string& encoder, bool withOptions);
// Splits an Annex-B stream before every access unit delimiter.
std::vector<std::string> splitUnits(const std::string& stream, bool hevc);

}  // namespace zc::standin
