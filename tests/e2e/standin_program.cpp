// A stand-in for a third-party program in the end-to-end release: "devices" prints an empty
// device list the way the real tool does; everything else fails plainly.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "devices") == 0) {
            std::printf("List of devices attached\n\n");
            return 0;
        }
    }
    std::fprintf(stderr, "stand-in: unsupported arguments\n");
    return 1;
}
