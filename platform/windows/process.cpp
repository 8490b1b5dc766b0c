// Process set-up and sleeping on Windows.

#include "platform/process.h"
#include "platform/sockets.h"

#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <mmsystem.h>

#include <cstdint>
#include <cstdio>

namespace quorvel {
namespace {

// A heap that checks its free blocks for the pattern it left in them (a
// debugger's heap, or one turned on by gflags or WINEDEBUG=+heap) must find
// them as it left them.
constexpr ULONG HeapFreeChecking = 0x20;  // FLG_HEAP_ENABLE_FREE_CHECK

bool heapsCheckFreeBlocks() {
    using GetFlags = ULONG(WINAPI*)();
    auto getFlags = reinterpret_cast<GetFlags>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetNtGlobalFlags")));
    return IsDebuggerPresent() || getFlags == nullptr || (getFlags() & HeapFreeChecking) != 0;
}

// The heap malloc takes its memory from: the C runtime's own, where it has
// one.
HANDLE runtimeHeap() {
    using GetHeapHandle = intptr_t(__cdecl*)();
    auto get = reinterpret_cast<GetHeapHandle>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"msvcrt.dll"), "_get_heap_handle")));
    return get != nullptr ? reinterpret_cast<HANDLE>(get()) : nullptr;
}

// Tells the system that the whole pages inside the heap's free blocks hold
// nothing of interest: they stay the heap's, but take no memory until it
// uses them again. Windows' heap decommits large free blocks by itself, Wine's
// (Wine 8) only a heap's empty end, so that a few blocks still in use near
// the end of a large region keep all of the region's freed pages resident.
// The blocks' own bookkeeping at either end is left alone.
void resetFreePages(HANDLE heap, std::uintptr_t pageSize) {
    constexpr std::uintptr_t Margin = 64;
    if (!HeapLock(heap)) return;
    constexpr WORD NotFree = PROCESS_HEAP_ENTRY_BUSY | PROCESS_HEAP_REGION | PROCESS_HEAP_UNCOMMITTED_RANGE;
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heap, &entry)) {
        if ((entry.wFlags & NotFree) != 0) continue;
        auto start = reinterpret_cast<std::uintptr_t>(entry.lpData);
        std::uintptr_t first = (start + Margin + pageSize - 1) & ~(pageSize - 1);
        std::uintptr_t end = (start + entry.cbData - Margin) & ~(pageSize - 1);
        if (entry.cbData > 2 * Margin && end > first) {
            VirtualAlloc(reinterpret_cast<void*>(first), end - first, MEM_RESET, PAGE_READWRITE);
        }
    }
    HeapUnlock(heap);
}

}  // namespace

const char* const PlatformHelpSwitch = "/?";
const char* const PlatformNoRightToPort =
    "Windows keeps it for itself (netsh interface ipv4 show excludedportrange protocol=tcp), or another program "
    "holds it exclusively";

void prepareProcess() {
    // Report lines carry UTF-8 (the DNS domain, the texts of clients) and end
    // in one newline character: the console must take the bytes as they are.
    SetConsoleOutputCP(CP_UTF8);
    _setmode(_fileno(stdout), _O_BINARY);
    // Sleep(1) waits a whole timer tick, 15.6 ms by default; the relay's pause
    // is 1 ms.
    timeBeginPeriod(1);
}

namespace {

HANDLE stopAsked = nullptr;

// Runs on a thread the system makes for it. It never returns: the process
// would end as soon as it did (after the console's closing at once), and
// the server ends it itself once it has written what it holds.
BOOL WINAPI onConsoleControl(DWORD) {
    SetEvent(stopAsked);
    Sleep(INFINITE);
    return TRUE;
}

}  // namespace

void holdStopRequests() {
    stopAsked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

void releaseStopRequests() {
    SetConsoleCtrlHandler(onConsoleControl, FALSE);
}

void waitForStopRequest() {
    WaitForSingleObject(stopAsked, INFINITE);
}

void endProcess(int status) {
    ExitProcess(static_cast<UINT>(status));
}

void releaseFreeMemory() {
    // HeapCompact, under the C runtime's name; a stub that does nothing in
    // Wine 8.
    _heapmin();
    if (heapsCheckFreeBlocks()) return;
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    HANDLE heap = runtimeHeap();
    if (heap != nullptr) resetFreePages(heap, system.dwPageSize);
    if (heap != GetProcessHeap()) resetFreePages(GetProcessHeap(), system.dwPageSize);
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
