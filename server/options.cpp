#include "server/options.h"

#include "server/version.h"

#include "link/clusterLink.h"
#include "link/serverUrl.h"
#include "platform/hostName.h"
#include "platform/process.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <cstring>

namespace quorvel {
namespace {

constexpr int MostClientsLimit = 1000000;

// The options as text, before each is checked in words of our own.
struct Texts {
    std::string port, bind, maxClients, maxPerAddress, cluster, room;
    bool exitOnError = false, tagTexts = false, timestamps = false;
};

CommandLine failed(const std::string& what) {
    std::fprintf(stderr, "quorvel: %s; see 'quorvel --help'\n", what.c_str());
    return CommandLine{Options{}, false, ExitUsage};
}

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

// A whole decimal number within [least, most], digits only.
bool parseNumber(const std::string& text, long least, long most, long& number) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size() && number >= least && number <= most;
}

// Four decimal numbers 0 to 255 with dots between: the only IPv4 form taken,
// so that 010.1 or 1.2.3 never mean an address the operator did not write.
bool parseDottedAddress(const std::string& text, Endpoint& address) {
    unsigned char bytes[4];
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && (at >= text.size() || text[at++] != '.')) return false;
        std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        long value = 0;
        std::string digits = text.substr(start, at - start);
        if ((digits.size() > 1 && digits[0] == '0') || !parseNumber(digits, 0, 255, value)) return false;
        bytes[part] = static_cast<unsigned char>(value);
    }
    if (at != text.size()) return false;
    address = ipv4Endpoint(bytes, 0);
    return true;
}

// An IPv6 address may be written in brackets, as in URLs: [::1].
std::string_view withoutBrackets(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') return text.substr(1, text.size() - 2);
    return text;
}

// Letters, digits, hyphens and dots, and a last label that is not all
// digits: the resolver would take 1.2.3 or 010.1 for an address in a form
// of its own.
bool looksLikeHostName(const std::string& text) {
    if (text.empty() || text.size() > 253 || text.front() == '.' || text.front() == '-') return false;
    for (char c : text) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!allowed) return false;
    }
    std::string last = text.substr(text.find_last_of('.') == std::string::npos ? 0 : text.find_last_of('.') + 1);
    return last.find_first_not_of("0123456789") != std::string::npos;
}

// A room is one token of a NATS subject: no dots, no wildcards, no blanks,
// so that no room name can listen to or speak in another room.
bool validRoom(const std::string& room) {
    if (room.empty() || room.size() > 64) return false;
    for (char c : room) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

std::vector<std::string> splitAtCommas(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
        parts.push_back(text.substr(start, comma - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

CommandLine checked(const Texts& texts, CLI::App& app) {
    CommandLine line;
    Options& options = line.options;
    long number = 0;
    if (app.count("--port") > 0) {
        if (!parseNumber(texts.port, 1, 65535, number)) {
            return failed("--port: " + quoted(texts.port) + " is not a port number (1 to 65535)");
        }
        options.port = static_cast<std::uint16_t>(number);
    }
    if (app.count("--bind") > 0) {
        options.bindGiven = true;
        bool resolved = parseDottedAddress(texts.bind, options.bindAddress) ||
                        parseIPv6Address(withoutBrackets(texts.bind), options.bindAddress) ||
                        (looksLikeHostName(texts.bind) && firstIPv4Address(texts.bind, options.bindAddress));
        if (!resolved) {
            return failed("--bind: " + quoted(texts.bind) +
                          " is neither an IPv4 or IPv6 address nor a host name with an IPv4 address");
        }
    }
    if (app.count("--max-clients") > 0) {
        if (!parseNumber(texts.maxClients, 1, MostClientsLimit, number)) {
            return failed("--max-clients: " + quoted(texts.maxClients) + " is not a number from 1 to 1000000");
        }
        options.maxClients = static_cast<int>(number);
    }
    if (app.count("--max-per-address") > 0) {
        if (!parseNumber(texts.maxPerAddress, 1, MostClientsLimit, number)) {
            return failed("--max-per-address: " + quoted(texts.maxPerAddress) + " is not a number from 1 to 1000000");
        }
        options.maxPerAddress = static_cast<int>(number);
    }
    if (app.count("--cluster") > 0) {
        options.clusterUrls = splitAtCommas(texts.cluster);
        for (const std::string& url : options.clusterUrls) {
            ServerUrl parsed;
            // Named without its credentials: a password never reaches the screen.
            if (!parseServerUrl(url, parsed)) {
                return failed("--cluster: " + quoted(shownServer(url)) + " is not a NATS server URL");
            }
        }
    }
    if (app.count("--room") > 0) {
        if (options.clusterUrls.empty()) return failed("--room: a room is only joined with --cluster");
        if (!validRoom(texts.room)) {
            return failed("--room: " + quoted(texts.room) + " is not a room name (letters, digits, - and _)");
        }
        options.room = texts.room;
    }
    if (!options.clusterUrls.empty() && !clusterLinkAvailable()) {
        return failed("--cluster: this build has no cluster link (the Linux build has)");
    }
    options.exitOnError = texts.exitOnError;
    options.tagTexts = texts.tagTexts;
    options.timestamps = texts.timestamps;
    return line;
}

}  // namespace

CommandLine parseCommandLine(int argc, char** argv) {
    if (PlatformHelpSwitch != nullptr) {
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], PlatformHelpSwitch) == 0) argv[i] = const_cast<char*>("--help");
        }
    }
    Texts texts;
    CLI::App app{"Quorvel: a chat relay. Every text one client sends goes, unchanged, to every other "
                 "connected client; the console shows each connect, disconnect, text and sockets failure.",
                 "quorvel"};
    app.set_version_flag("--version", VersionLine, "Print the version and exit");
    app.add_option("--port", texts.port, "TCP port to serve (1 to 65535; default 8088)")->type_name("N");
    app.add_option("--bind", texts.bind,
                   "Address to listen on: an IPv4 address, 0.0.0.0 for every IPv4 interface, an IPv6 address "
                   "(also [::1]), :: for every interface of both families, or a host name (its first IPv4 "
                   "address); default: the second address of this host's name")
        ->type_name("ADDRESS");
    app.add_option("--max-clients", texts.maxClients, "At most N clients at once; more are refused")->type_name("N");
    app.add_option("--max-per-address", texts.maxPerAddress, "At most N clients from one address at once")
        ->type_name("N");
    app.add_flag("--exit-on-error", texts.exitOnError,
                 "Exit with status 1 when the listening socket cannot be bound or cannot listen");
    app.add_option("--cluster", texts.cluster, "NATS servers that join relays into one room")
        ->type_name("URL[,URL...]");
    app.add_option("--room", texts.room, "The room to join with --cluster (default quorvel)")->type_name("NAME");
    app.add_flag("--tag-texts", texts.tagTexts,
                 "Begin each text line with 'Text from ADDRESS: ', so that no text passes for a report line");
    app.add_flag("--timestamps", texts.timestamps,
                 "Begin each console line with the time it was made, in UTC: 2026-12-20T15:04:05.123Z");
    app.allow_extras();
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& request) {
        // --help or --version: the library prints them.
        return CommandLine{Options{}, false, app.exit(request)};
    } catch (const CLI::ParseError& error) {
        return failed(error.what());
    }
    std::vector<std::string> extras = app.remaining();
    if (!extras.empty()) {
        const std::string& first = extras.front();
        if (first.rfind("-", 0) == 0) return failed("unknown option " + quoted(first));
        return failed("unexpected argument " + quoted(first));
    }
    return checked(texts, app);
}

}  // namespace quorvel
