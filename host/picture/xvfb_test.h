// A private X display for the X11 backends' tests: its own Xvfb on a display number the server
// picks itself, so tests never meet another display of this machine. DISPLAY points at it for
// as long as it runs.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace zc::x11 {

class PrivateXvfb {
public:
    PrivateXvfb(int w = 1920, int h = 1080, std::vector<std::string> extra = {}) {
        int fds[2];
        if (pipe(fds) != 0) return;
        std::string screen = std::to_string(w) + "x" + std::to_string(h) + "x24";
        pid_ = fork();
        if (pid_ == 0) {
            // A test that dies without its destructors (a sanitizer abort, a time-out) must not
            // leave its server behind, holding whatever descriptors the test inherited.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            close(fds[0]);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            std::string fd = std::to_string(fds[1]);
            std::vector<std::string> args{"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-noreset", "-nolisten", "tcp"};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp("Xvfb", argv.data());
            _exit(127);
        }
        close(fds[1]);
        std::string num;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        // The server writes its display number and a line feed once it accepts clients.
        while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') num += c;
        close(fds[0]);
        if (num.empty()) return;
        display_ = ":" + num;
        setenv("DISPLAY", display_.c_str(), 1);
    }
    ~PrivateXvfb() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    PrivateXvfb(const PrivateXvfb&) = delete;
    PrivateXvfb& operator=(const PrivateXvfb&) = delete;

    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }

    // Runs a shell command against this display; true when it exits with 0.
    bool run(const std::string& cmd) const {
        std::string full = "DISPLAY=" + display_ + " " + cmd;
        return std::system(full.c_str()) == 0;
    }
    // What a shell command prints on its standard output.
    std::string output(const std::string& cmd) const {
        std::string full = "DISPLAY=" + display_ + " " + cmd;
        std::string out;
        if (FILE* f = popen(full.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
            pclose(f);
        }
        return out;
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace zc::x11
