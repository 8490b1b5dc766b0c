#include "link/linkFiles.h"

#include "platform/regularFile.h"

namespace quorvel {
namespace {

constexpr const char* NatsCredsStart = "-----BEGIN NATS USER JWT-----";

std::string sizeText(std::size_t bytes) {
    if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes >> 10) + " KiB";
}

// A plain file only: a folder cannot be read, and a pipe or a device would
// keep start-up waiting.
bool readWhole(const std::string& path, std::string& text, std::string& why, std::size_t most = MostLinkFileBytes) {
    switch (readRegularFile(path, most, text).result) {
    case FileReadResult::Read: return true;
    case FileReadResult::TooLarge: why = "is larger than " + sizeText(most); return false;
    case FileReadResult::NotRegular: why = "is not a regular file"; return false;
    case FileReadResult::CannotRead: break;
    }
    why = "cannot be read";
    return false;
}

// LF goes before CR, so that CR LF comes off whole. Only one line end is taken: a second one stays
// and makes printableLine refuse the text.
std::string withoutFinalNewline(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

// A final LF or CR LF, and nothing else: a key's last byte may be a lone CR.
void dropLineEnd(std::string& text) {
    if (text.empty() || text.back() != '\n') return;
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool allHexDigits(const std::string& text) {
    for (char c : text) {
        if (hexValue(c) < 0) return false;
    }
    return !text.empty();
}

// The bytes an even number of hex digits spells.
std::string fromHex(const std::string& digits) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<char>(hexValue(digits[i]) * 16 + hexValue(digits[i + 1])));
    }
    return bytes;
}

bool printableLine(const std::string& line) {
    for (char c : line) {
        // Without the cast, bytes from 0x80 up (UTF-8) would be negative where char is signed, and
        // refused.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

bool readRoomKeyFile(const std::string& path, std::string& key, std::string& why) {
    std::string text;
    if (!readWhole(path, text, why)) return false;
    dropLineEnd(text);
    if (allHexDigits(text)) {
        if (text.size() % 2 != 0 || text.size() < 2 * LeastRoomKeyBytes) {
            why = "is hex digits, but not an even number of 64 or more";
            return false;
        }
        text = fromHex(text);
    } else if (text.size() < LeastRoomKeyBytes) {
        why = "holds fewer than 32 bytes of key";
        return false;
    }
    key = std::move(text);
    return true;
}

bool readCaFile(const std::string& path, std::string& certificates, std::string& why) {
    return readWhole(path, certificates, why, MostCaFileBytes);
}

bool readCredentialsFile(const std::string& path, ClusterCredentials& credentials, std::string& why) {
    std::string text;
    if (!readWhole(path, text, why)) return false;
    ClusterCredentials read;
    // Tested first, since a creds file has several lines and would fail the one-line check below.
    if (text.rfind(NatsCredsStart, 0) == 0) {
        read.form = ClusterCredentials::Form::NatsCredsFile;
        read.credsFile = path;
        credentials = std::move(read);
        return true;
    }
    std::string line = withoutFinalNewline(text);
    if (line.empty() || !printableLine(line)) {
        why = "is not one line of USER:PASSWORD or a token, nor a NATS .creds file";
        return false;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
        read.form = ClusterCredentials::Form::Token;
        read.token = line;
    } else if (colon == 0) {
        why = "names no user before its ':'";
        return false;
    } else {
        read.form = ClusterCredentials::Form::UserPassword;
        // ann:a:b gives user ann and password a:b; ann: gives an empty password.
        read.user = line.substr(0, colon);
        read.password = line.substr(colon + 1);
    }
    credentials = std::move(read);
    return true;
}

}  // namespace quorvel
