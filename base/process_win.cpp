#include <windows.h>

#include <mutex>
#include <thread>
#include <utility>

#include "base/process.h"
#include "base/process_sys.h"
#include "base/text_win.h"

namespace zc {

// Quotes one argument so the child's C runtime (and CommandLineToArgvW) splits it back out
// unchanged: backslashes are literal except before a quote, where they are doubled.
std::wstring quoteWinArg(const std::wstring& a) {
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
    std::wstring q = L"\"";
    for (size_t i = 0;; i++) {
        size_t slashes = 0;
        while (i < a.size() && a[i] == L'\\') {
            slashes++;
            i++;
        }
        if (i == a.size()) {
            q.append(slashes * 2, L'\\');
            break;
        }
        if (a[i] == L'"') {
            q.append(slashes * 2 + 1, L'\\');
            q.push_back(L'"');
        } else {
            q.append(slashes, L'\\');
            q.push_back(a[i]);
        }
    }
    q.push_back(L'"');
    return q;
}

struct Process::Impl {
    HANDLE proc = nullptr;
    DWORD pid = 0;
    HANDLE outRead = nullptr;
    std::shared_ptr<ErrSink> err = std::make_shared<ErrSink>();
    std::thread errReader;
};

namespace {

struct Handles {
    HANDLE h[6] = {};
    ~Handles() {
        for (HANDLE x : h)
            if (x && x != INVALID_HANDLE_VALUE) CloseHandle(x);
    }
};

// Only one start at a time marks handles inheritable, so no child picks up another's pipe ends
// even where the explicit handle list is not honoured.
std::mutex startLock;

}  // namespace

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Process> Process::startOnSystem(const std::vector<std::string>& argv, const ProcessOptions& opt,
                                                std::string* err) {
    std::wstring cmd;
    for (const auto& a : argv) {
        if (!cmd.empty()) cmd.push_back(L' ');
        cmd += quoteWinArg(widen(a));
    }

    enum { kOutR, kOutW, kErrR, kErrW, kNulIn, kNulOut };
    Handles hs;
    auto fail = [&](const std::string& what) {
        DWORD code = GetLastError();
        if (err) *err = what + ": " + winErrorText(code);
        return std::unique_ptr<Process>();
    };
    if (opt.pipeStdout && !CreatePipe(&hs.h[kOutR], &hs.h[kOutW], nullptr, 0)) return fail("pipe");
    if (opt.collectStderr && !CreatePipe(&hs.h[kErrR], &hs.h[kErrW], nullptr, 0)) return fail("pipe");
    hs.h[kNulIn] = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    hs.h[kNulOut] = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (hs.h[kNulIn] == INVALID_HANDLE_VALUE || hs.h[kNulOut] == INVALID_HANDLE_VALUE) return fail("open NUL");

    HANDLE childIn = hs.h[kNulIn];
    HANDLE childOut = opt.pipeStdout ? hs.h[kOutW] : hs.h[kNulOut];
    HANDLE childErr = opt.collectStderr ? hs.h[kErrW] : hs.h[kNulOut];
    HANDLE inherit[3] = {childIn, childOut, childErr};
    DWORD inheritCount = childOut == childErr ? 2 : 3;

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = childIn;
    si.StartupInfo.hStdOutput = childOut;
    si.StartupInfo.hStdError = childErr;

    SIZE_T attrSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<unsigned char> attrBuf(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    bool haveList = InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                              inheritCount * sizeof(HANDLE), nullptr, nullptr);
    if (haveList) si.lpAttributeList = attrs;

    const DWORD kCreateNoWindow = 0x08000000;  // CREATE_NO_WINDOW
    PROCESS_INFORMATION pi{};
    BOOL ok;
    DWORD code = 0;
    {
        std::lock_guard<std::mutex> g(startLock);
        for (DWORD i = 0; i < inheritCount; i++) SetHandleInformation(inherit[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                            kCreateNoWindow | (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0), nullptr, nullptr,
                            &si.StartupInfo, &pi);
        code = GetLastError();
        for (DWORD i = 0; i < inheritCount; i++) SetHandleInformation(inherit[i], HANDLE_FLAG_INHERIT, 0);
    }
    if (haveList) DeleteProcThreadAttributeList(attrs);
    if (!ok) {
        if (err) *err = "start " + argv[0] + ": " + winErrorText(code);
        return nullptr;
    }
    CloseHandle(pi.hThread);

    auto impl = std::make_unique<Impl>();
    impl->proc = pi.hProcess;
    impl->pid = pi.dwProcessId;
    if (opt.pipeStdout) impl->outRead = std::exchange(hs.h[kOutR], nullptr);
    if (opt.collectStderr) {
        HANDLE r = std::exchange(hs.h[kErrR], nullptr);
        impl->errReader = std::thread([r, sink = impl->err] {
            char buf[4096];
            DWORD n = 0;
            while (ReadFile(r, buf, sizeof buf, &n, nullptr) && n > 0) sink->add(buf, n);
            CloseHandle(r);
            sink->finish();
        });
    } else {
        impl->err->finish();
    }
    // hs closes the child's ends here, so the pipes report their end once the child is gone.
    return std::unique_ptr<Process>(new Process(std::move(impl)));
}

Process::~Process() {
    if (impl_->outRead) CloseHandle(impl_->outRead);
    if (WaitForSingleObject(impl_->proc, 0) == WAIT_OBJECT_0 && impl_->err->waitDone(Millis(500))) {
        // (A daemon the child left behind may hold standard error open; then the reader is
        // left to finish on its own below.)
        if (impl_->errReader.joinable()) impl_->errReader.join();
    } else if (impl_->errReader.joinable()) {
        // The reader ends by itself when the child does; it owns everything it touches.
        impl_->errReader.detach();
    }
    CloseHandle(impl_->proc);
}

int Process::pid() const { return int(impl_->pid); }

size_t Process::readStdout(void* buf, size_t n) {
    if (!impl_->outRead || n == 0) return 0;
    DWORD got = 0;
    DWORD want = n > 0x40000000 ? 0x40000000 : DWORD(n);
    if (!ReadFile(impl_->outRead, buf, want, &got, nullptr)) return 0;  // broken pipe: the child closed it
    return got;
}

std::string Process::stderrText() const { return impl_->err->text(); }

bool Process::wait(Millis limit, int* exitCode) {
    DWORD ms = limit.count() < 0 ? INFINITE : DWORD(std::min<long long>(limit.count(), INFINITE - 1));
    if (WaitForSingleObject(impl_->proc, ms) != WAIT_OBJECT_0) return false;
    impl_->err->waitDone(Millis(2000));
    DWORD code = 0;
    GetExitCodeProcess(impl_->proc, &code);
    if (exitCode) *exitCode = int(code);
    return true;
}

bool Process::running() { return WaitForSingleObject(impl_->proc, 0) == WAIT_TIMEOUT; }

void Process::kill() { TerminateProcess(impl_->proc, 1); }

}  // namespace zc
