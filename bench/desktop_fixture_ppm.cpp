#include <cstdio>
#include <string>

#include "desktop_fixture.h"

// desktop_fixture_ppm FOLDER: writes desktop-1920x1080.ppm and desktop-1600x900.ppm there.
int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : ".";
    for (auto [w, h] : {std::pair{1920, 1080}, std::pair{1600, 900}}) {
        std::string path = dir + "/desktop-" + std::to_string(w) + "x" + std::to_string(h) + ".ppm";
        if (!zc::writePpm(zc::makeDesktop(w, h), path)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
