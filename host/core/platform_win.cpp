#include <windows.h>

#include <mutex>

#include "host/core/log.h"
#include "host/core/platform.h"

namespace zc {

bool alreadyRunning() {
    // The handle stays open for the life of the process: it is what marks this instance.
    HANDLE h = CreateMutexW(nullptr, FALSE, L"Local\\ZephyrcastHostSingleInstance");
    return h != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
}

void boostSelf() { SetPriorityClass(GetCurrentProcess(), ABOVE_NORMAL_PRIORITY_CLASS); }

void boostProc(int pid) {
    HANDLE h = OpenProcess(PROCESS_SET_INFORMATION, FALSE, DWORD(pid));
    if (!h) return;
    SetPriorityClass(h, HIGH_PRIORITY_CLASS);
    CloseHandle(h);
}

namespace {
std::mutex g_jobMx;
HANDLE g_hostJob = nullptr;  // kept for the life of the process; its close kills the children
}  // namespace

void jobAdopt(int pid) {
    HANDLE job;
    {
        std::lock_guard<std::mutex> g(g_jobMx);
        if (!g_hostJob) {
            HANDLE j = CreateJobObjectW(nullptr, nullptr);
            if (!j) return;
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
            static_assert(sizeof(info) == 144, "extended limit record");
            info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;  // 0x2000
            SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof(info));
            g_hostJob = j;
        }
        job = g_hostJob;
    }
    HANDLE p = OpenProcess(PROCESS_ALL_ACCESS, FALSE, DWORD(pid));
    if (!p) return;
    AssignProcessToJobObject(job, p);
    CloseHandle(p);  // the job keeps its own reference to the process
}

void setDpiAware() {
    using Fn = BOOL(WINAPI*)();
    if (auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDPIAware"))))
        fn();
}

void endOnSignals() {}

void hostExit(int status) {
    runExitHooks();
    closeLog();
    // Not ExitProcess: that first waits for the loader lock and then runs every library's detach
    // code while the other threads are cut off wherever they stand. A host that ends during
    // start-up (the web port taken) has threads still loading the sound, graphics and window
    // libraries, and the exit then hung, or under Wine was killed a second later with its status
    // lost. Nothing here needs detach code: the log is closed above, and the system closes the
    // sockets and the children's job, which ends them.
    TerminateProcess(GetCurrentProcess(), UINT(status));
    ExitProcess(UINT(status));  // not reached: a process always may end itself
}

}  // namespace zc
