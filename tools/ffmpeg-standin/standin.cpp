#include "standin.h"

#include <cstdlib>
#include <sstream>

namespace zc::standin {

namespace {

// Reads the argument list front to back; every expectation that fails is remembered.
struct Cursor {
    const std::vector<std::string>& a;
    size_t i = 0;
    std::string err;
    bool more() const { return i < a.size(); }
    const std::string& peek() const {
        static const std::string none;
        return more() ? a[i] : none;
    }
    std::string take() { return more() ? a[i++] : std::string(); }
    bool expect(std::initializer_list<const char*> words) {
        for (const char* w : words) {
            if (!err.empty()) return false;
            if (take() != w) err = std::string("expected ") + w + " at argument " + std::to_string(i);
        }
        return err.empty();
    }
    void fail(const std::string& what) {
        if (err.empty()) err = what;
    }
};

bool allDigits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

bool isInt(const std::string& s) { return allDigits(s[0] == '-' ? s.substr(1) : s); }

int kbits(Cursor& c) {
    std::string v = c.take();
    if (v.size() < 2 || v.back() != 'k' || !allDigits(v.substr(0, v.size() - 1))) {
        c.fail("bad rate " + v);
        return 0;
    }
    return std::atoi(v.c_str());
}

}  // namespace

bool parseProbe(const std::vector<std::string>& args, std::string& encoder, bool& withOptions) {
    Cursor c{args};
    c.expect({"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=640x360:r=30",
              "-frames:v", "10", "-pix_fmt", "yuv420p", "-c:v"});
    encoder = c.take();
    if (!c.err.empty() || encoder.empty() || args.size() < c.i + 3) return false;
    const size_t tail = args.size() - 3;
    withOptions = tail > c.i;
    return args[tail] == "-f" && args[tail + 1] == "null" && args[tail + 2] == "-";
}

std::string parseStream(const std::vector<std::string>& args, StreamRun& run) {
    Cursor c{args};
    c.expect({"-hide_banner", "-loglevel", "error", "-fflags", "nobuffer", "-f"});
    const std::string input = c.take();
    if (input == "lavfi") {
        c.expect({"-i"});
        const std::string src = c.take();
        const std::string head = "ddagrab=output_idx=";
        size_t fr = src.find(":framerate=");
        if (src.rfind(head, 0) != 0 || fr == std::string::npos || !isInt(src.substr(head.size(), fr - head.size())))
            c.fail("bad ddagrab source " + src);
        const std::string tail = src.substr(fr == std::string::npos ? 0 : fr + 11);
        size_t colon = tail.find(':');
        if (colon == std::string::npos || tail.substr(colon) != ":draw_mouse=1" || !allDigits(tail.substr(0, colon)))
            c.fail("bad ddagrab source " + src);
        else
            run.fps = std::atoi(tail.c_str());
        run.grabber = 0;
    } else if (input == "gdigrab") {
        c.expect({"-framerate"});
        std::string fps = c.take();
        c.expect({"-draw_mouse", "1", "-offset_x"});
        std::string x = c.take();
        c.expect({"-offset_y"});
        std::string y = c.take();
        c.expect({"-video_size"});
        std::string size = c.take();
        c.expect({"-i", "desktop"});
        size_t by = size.find('x');
        if (!allDigits(fps) || !isInt(x) || !isInt(y) || by == std::string::npos || !allDigits(size.substr(0, by)) ||
            !allDigits(size.substr(by + 1)))
            c.fail("bad gdigrab input");
        run.fps = std::atoi(fps.c_str());
        run.grabber = 1;
    } else {
        c.fail("unknown input " + input);
    }
    c.expect({"-vf"});
    const std::string chain = c.take();
    const std::string start = run.grabber == 0 ? "hwdownload,format=bgra,scale=w='" : "scale=w='";
    const std::string end = "':h=-2:flags=fast_bilinear:out_color_matrix=bt709:out_range=tv,format=yuv420p";
    if (chain.rfind(start, 0) != 0 || chain.size() < start.size() + end.size() ||
        chain.compare(chain.size() - end.size(), end.size(), end) != 0)
        c.fail("bad filter chain " + chain);
    c.expect({"-c:v"});
    run.encoder = c.take();
    while (c.more() && c.peek() != "-b:v") c.take();  // the encoder's own options
    c.expect({"-b:v"});
    const int rate = kbits(c);
    c.expect({"-maxrate"});
    const int maxrate = kbits(c);
    c.expect({"-bufsize"});
    const int bufsize = kbits(c);
    c.expect({"-g"});
    const std::string gop = c.take();
    if (rate != maxrate || run.fps < 1 || bufsize != rate / run.fps * 3 || gop != std::to_string(run.fps))
        c.fail("rate arguments do not fit together");
    if (c.peek() == "-bf") c.expect({"-bf", "0"});
    c.expect({"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv",
              "-bsf:v"});
    const std::string bsf = c.take();
    c.expect({"-flush_packets", "1", "-f"});
    const std::string format = c.take();
    c.expect({"pipe:1"});
    if (c.more()) c.fail("arguments after pipe:1");
    run.hevc = format == "hevc";
    if ((format != "h264" && format != "hevc") || bsf != format + "_metadata=aud=insert,dump_extra=freq=keyframe")
        c.fail("bad output format " + format + " with " + bsf);
    return c.err;
}

bool accepts(const std::string& list, const std::string& encoder, bool withOptions) {
    std::string norm = list;
    for (char& ch : norm)
        if (ch == ',' || ch == '\n' || ch == '\r' || ch == '\t') ch = ' ';
    std::istringstream words(norm);
    std::string w;
    while (words >> w) {
        if (w == encoder) return true;
        if (w == encoder + ":plain" && !withOptions) return true;
    }
    return false;
}

std::vector<std::string> splitUnits(const std::string& s, bool hevc) {
    std::vector<std::string> units;
    size_t unitStart = std::string::npos;
    for (size_t i = 0; i + 3 < s.size(); i++) {
        if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
        const unsigned char h = static_cast<unsigned char>(s[i + 3]);
        const bool aud = hevc ? ((h >> 1) & 0x3F) == 35 : (h & 0x1F) == 9;
        if (!aud) continue;
        const size_t begin = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
        if (unitStart != std::string::npos) units.push_back(s.substr(unitStart, begin - unitStart));
        unitStart = begin;
    }
    if (unitStart != std::string::npos) units.push_back(s.substr(unitStart));
    return units;
}

}  // namespace zc::standin
