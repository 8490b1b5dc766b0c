// Process set-up and sleeping on Windows.

#include "platform/process.h"
#include "platform/sockets.h"

#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <mmsystem.h>

#include <cstdio>

namespace quorvel {

const char* const PlatformHelpSwitch = "/?";

void prepareProcess() {
    // Report lines carry UTF-8 (the DNS domain, the texts of clients) and end
    // in one newline character: the console must take the bytes as they are.
    SetConsoleOutputCP(CP_UTF8);
    _setmode(_fileno(stdout), _O_BINARY);
    // Sleep(1) waits a whole timer tick, 15.6 ms by default; the relay's pause
    // is 1 ms.
    timeBeginPeriod(1);
}

void askOnReloadSignal(std::atomic<bool>&, Watch&) {}

void releaseFreeMemory() {
    _heapmin();
}

std::chrono::steady_clock::time_point steadyNow() {
    return std::chrono::steady_clock::now();
}

void sleepAtLeast(std::chrono::microseconds duration) {
    // Sleep may wake a little before its time; sleep again for what is left.
    LARGE_INTEGER frequency;
    LARGE_INTEGER start;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    const long long ticks = duration.count() * frequency.QuadPart / 1000000;
    for (;;) {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        long long left = ticks - (now.QuadPart - start.QuadPart);
        if (left <= 0) return;
        DWORD milliseconds = static_cast<DWORD>((left * 1000 + frequency.QuadPart - 1) / frequency.QuadPart);
        Sleep(milliseconds);
    }
}

}  // namespace quorvel
