// Locating ffmpeg and finding out which hardware encoders work on this PC.
#pragma once
#include <string>
#include <vector>

namespace zc {

struct EncDef {
    std::string name;               // ffmpeg encoder name
    std::vector<std::string> opts;  // extra arguments for this encoder, in order
    std::string nice;               // the hardware as the window names it
    // Arguments that name the device the encoder runs on; given before the input, whether or
    // not the run has the options above. Empty where the encoder finds its hardware itself.
    std::vector<std::string> device;
    // Filters that take the 4:2:0 picture into the encoder's device, in place of the final
    // "format=yuv420p". Empty for encoders that take pictures from memory.
    std::vector<std::string> upload;
};

// The H.264 candidates in order of preference (the single test row after the override applied).
const std::vector<EncDef>& h264Encoders();
const std::vector<EncDef>& hevcEncoders();
// The table used for the test encoder when "ZC_TEST_ENC" is set at probe time.
const std::vector<EncDef>& testEncoders();

// ffmpeg beside our own executable ("ffmpeg.exe", then "ffmpeg"), else on the PATH; "" when none.
std::string ffmpegPath();
// Where the system would find a command of this name along PATH; "" when nowhere.
std::string findCommand(const std::string& name);

// The argument list (program not included) of one probe run.
std::vector<std::string> probeArgs(const std::string& name, const std::vector<std::string>& opts);
// The same for a candidate with its device and upload filters (with none, the list above).
std::vector<std::string> probeArgs(const EncDef& e, const std::vector<std::string>& opts);
// Runs one probe; true when the encoder worked, else `reason` says why ("timeout", "exit status 1").
bool probeRun(const std::string& path, const std::string& name, const std::vector<std::string>& opts,
              std::string& reason);

// The whole probe, once per process: H.264 table (with and without options), then HEVC.
void probeEncoders();
void probeHEVC(const std::string& path);

}  // namespace zc
