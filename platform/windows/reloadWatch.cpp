// The reload request on Windows, which has no SIGHUP: a thread of its own
// looks at the certificate and key files every two seconds. A change of
// either (its modification time or size, or its coming or going) that has
// held for one look asks for a reload, so that a certificate and a key
// written one after the other are read together, not the new certificate
// with the old key.

#include "platform/process.h"
#include "platform/sockets.h"
#include "platform/watch.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace quorvel {
namespace {

constexpr std::chrono::seconds LookInterval{2};

// What a look sees of one file; one that cannot be looked at is absent.
struct FileLook {
    bool present = false;
    DWORD writtenLow = 0;
    DWORD writtenHigh = 0;
    DWORD sizeLow = 0;
    DWORD sizeHigh = 0;

    bool operator==(const FileLook& other) const {
        return present == other.present && writtenLow == other.writtenLow && writtenHigh == other.writtenHigh &&
               sizeLow == other.sizeLow && sizeHigh == other.sizeHigh;
    }
};

// The names as the command line gave them, in the code page the C runtime
// and OpenSSL open them with.
std::vector<FileLook> lookAt(const std::vector<std::string>& files) {
    std::vector<FileLook> looks(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExA(files[i].c_str(), GetFileExInfoStandard, &data)) continue;
        looks[i] = {true, data.ftLastWriteTime.dwLowDateTime, data.ftLastWriteTime.dwHighDateTime,
                    data.nFileSizeLow, data.nFileSizeHigh};
    }
    return looks;
}

// Only sets the flag and wakes the relay's wait: the relay thread reads the
// files itself, at the start of its next pass.
void watchFiles(std::vector<std::string> files, std::atomic<bool>* asked, Watch* wake) {
    std::vector<FileLook> read = lookAt(files);
    std::vector<FileLook> last = read;
    for (;;) {
        std::this_thread::sleep_for(LookInterval);
        std::vector<FileLook> now = lookAt(files);
        const bool held = now == last;
        last = now;
        if (!held || now == read) continue;
        read = now;
        asked->store(true);
        wakeWatcher(*wake);
    }
}

}  // namespace

const char* const PlatformReloadHelp = "a change of either file (looked at every 2 s) reads both again";

void holdReloadSignal() {}

bool askOnReload(std::atomic<bool>& asked, Watch& wake, const std::vector<std::string>& files) {
    try {
        // Never joined: it looks for as long as the process lives.
        std::thread(watchFiles, files, &asked, &wake).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

}  // namespace quorvel
