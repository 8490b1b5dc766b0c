#include "server/options.h"

#include "server/version.h"

#include "link/clusterLink.h"
#include "link/linkFiles.h"
#include "link/serverUrl.h"
#include "platform/hostName.h"
#include "platform/hostNameForm.h"
#include "platform/process.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>

namespace quorvel {
namespace {

// The messages in checked, and in part the help in optionRows, spell these bounds out as digits,
// so a changed value has to be changed there too.
constexpr int MostClientsLimit = 1000000;
// Seconds; takes effect when a client limit is set and --keepalive is not given.
constexpr int KeepAliveWithLimits = 60;
constexpr int MostKeepAliveSeconds = 86400;
constexpr int MostSendThreads = 64;

// The options as text, before each is checked in words of our own.
struct Texts {
    std::string port, bind, maxClients, maxPerAddress, keepAlive, sendThreads, tlsCertificate, tlsKey, maxHandshakes,
        webSocket, metrics,
        cluster, room, roomKey, clusterCa, clusterCredentials;
    std::vector<std::string> allow, deny, allowFiles, denyFiles, webSocketOrigins;
};

// One option of the command line.
struct OptionRow {
    const char* name;
    const char* valueName;  // nullptr: a flag, which takes no value
    const char* help;
    std::string* text;      // where its value goes; nullptr for a flag
    // An option that may be given again and again: each value, in place of text.
    std::vector<std::string>* texts = nullptr;
};

std::vector<OptionRow> optionRows(Texts& texts) {
    // How this system's build is asked to read the files again.
    static const std::string keyHelp =
        std::string("The certificate's private key (PEM, not encrypted); ") + PlatformReloadHelp;
    return {
        {"--port", "N", "TCP port to serve (1 to 65535; default 8088)", &texts.port},
        {"--bind", "ADDRESS",
         "Address to listen on: an IPv4 address, 0.0.0.0 for every IPv4 interface, an IPv6 address "
         "(also [::1]), :: for every interface of both families, or a host name (its first IPv4 "
         "address); default: the second address of this host's name",
         &texts.bind},
        {"--max-clients", "N", "At most N clients at once; more are refused", &texts.maxClients},
        {"--max-per-address", "N", "At most N clients from one address at once", &texts.maxPerAddress},
        {"--keepalive", "SECONDS",
         "Let a client go that vanished without a word after about SECONDS (TCP keepalive; 0: never; default 60 "
         "with --max-clients or --max-per-address, else never)",
         &texts.keepAlive},
        {"--send-threads", "N",
         "Share the sends of a pass to many readers with N more threads (0 to 64; default 0: the relay thread "
         "sends alone)",
         &texts.sendThreads},
        {"--allow", "ENTRY",
         "Let in only the clients of ENTRY and of the other --allow entries: an address, a block ADDRESS/BITS "
         "(10.0.0.0/8, 2001:db8::/32) or a host name (every address it has at start); may be repeated",
         nullptr, &texts.allow},
        {"--deny", "ENTRY", "Never let in the clients of ENTRY, allowed or not (as --allow); may be repeated", nullptr, &texts.deny},
        {"--allow-file", "FILE",
         "--allow for every entry in FILE: entries separated by blanks or lines, '#' to the end of a line a "
         "comment; may be repeated",
         nullptr, &texts.allowFiles},
        {"--deny-file", "FILE", "--deny for every entry in FILE (as --allow-file); may be repeated", nullptr, &texts.denyFiles},
        {"--tls-cert", "FILE", "Serve every client over TLS with this certificate (PEM; a chain file works)",
         &texts.tlsCertificate},
        {"--tls-key", "FILE", keyHelp.c_str(), &texts.tlsKey},
        {"--max-handshakes", "N",
         "With --tls-cert or --websocket: at most N handshakes under way at once; more clients are refused "
         "until they finish (default 256)",
         &texts.maxHandshakes},
        {"--websocket", "PORT",
         "Serve browsers on this TCP port too, on the same address: the chat page at / and WebSocket members "
         "of the same room (over TLS too with --tls-cert)",
         &texts.webSocket},
        {"--websocket-origin", "ORIGIN",
         "With --websocket: let the browsers of pages from ORIGIN (such as https://chat.example.org) join, "
         "besides the relay's own page; may be repeated",
         nullptr, &texts.webSocketOrigins},
        {"--exit-on-error", nullptr,
         "Exit with status 1 when a listening socket (the relay's, or the browsers' of --websocket) cannot be bound "
         "or cannot listen",
         nullptr},
        {"--cluster", "URL[,URL...]", "NATS servers that join relays into one room", &texts.cluster},
        {"--room", "NAME", "The room to join with --cluster (default quorvel)", &texts.room},
        {"--room-key", "FILE", "The room's shared key: frames without its tag are refused", &texts.roomKey},
        {"--cluster-ca", "FILE", "CA certificates for tls:// servers", &texts.clusterCa},
        {"--cluster-credentials", "FILE", "USER:PASSWORD, a token, or a NATS .creds file for the servers",
         &texts.clusterCredentials},
        {"--metrics", "ADDRESS:PORT",
         "Serve the relay's figures (GET /metrics, Prometheus' text form) and health (GET /healthz) over HTTP "
         "there, such as 127.0.0.1:9100 or [::1]:9100; no authentication: keep it on loopback or behind a "
         "firewall",
         &texts.metrics},
        {"--tag-texts", nullptr,
         "Begin each text line with 'Text from ADDRESS: ', so that no text passes for a report line", nullptr},
        {"--show-ports", nullptr,
         "Name each client as ADDRESS:PORT in its connect, disconnect, refusal and reset lines, so that clients "
         "of one address can be told apart",
         nullptr},
        {"--timestamps", nullptr,
         "Begin each console line with the time it was made, in UTC: 2026-12-20T15:04:05.123Z", nullptr},
    };
}

// Takes exact names only, so a shortened option finds no row. The pointer leads into rows and
// holds while the vector is unchanged; firstFault also works out the row's index from it.
const OptionRow* findRow(const std::vector<OptionRow>& rows, const std::string& name) {
    auto row = std::find_if(rows.begin(), rows.end(), [&](const OptionRow& r) { return name == r.name; });
    return row == rows.end() ? nullptr : &*row;
}

// The first fault of the command line that CLI11 would name in words of its
// own ("1 required N missing", "At Most 1 required but received 2") or let
// pass: an option this build lacks, an option with a value given twice, an
// option without its value, a value given to a flag. Read as CLI11 reads
// it: up to "--", and the word after an option written without '=' (or
// with nothing after it) is its value, whatever that word is.
std::optional<std::string> firstFault(const std::vector<OptionRow>& rows, int argc, char** argv) {
    std::vector<int> seen(rows.size(), 0);
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") break;
        const std::string name = word.substr(0, word.find('='));
        const bool withEquals = name.size() < word.size();
        // CLI11's own flags take no value either.
        if ((name == "--help" || name == "--version") && withEquals) return name + ": takes no value";
        const OptionRow* row = findRow(rows, name);
        if (row == nullptr) continue;  // help, version and unknown words: CLI11's
        if (row->valueName == nullptr) {
            if (withEquals) return name + ": takes no value";
            continue;
        }
        const bool once = row->texts == nullptr;
        if (once && ++seen[static_cast<std::size_t>(row - rows.data())] > 1) return name + ": given more than once";
        if (withEquals && word.size() > name.size() + 1) continue;
        if (i + 1 >= argc) return name + ": needs a value (" + row->valueName + ")";
        ++i;
    }
    return std::nullopt;
}

// Goes straight to stderr, since parsing comes before the console writer is started. The result
// carries fresh Options, so nothing half filled in by the checks gets out.
CommandLine failed(const std::string& what) {
    std::fprintf(stderr, "quorvel: %s; see 'quorvel --help'\n", what.c_str());
    return CommandLine{Options{}, false, ExitUsage};
}

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

// A whole decimal number within [least, most], digits only.
bool parseNumber(const std::string& text, long least, long most, long& number) {
    // Nine digits are at most 999999999, which fits even a 32-bit long, so the conversion cannot
    // overflow. The length counts leading zeros: "080" is read as 80, while ten characters are
    // refused whatever their value.
    if (text.empty() || text.size() > 9) return false;
    // from_chars alone would take a leading minus sign and would stop quietly at the first letter;
    // here "-5" and "80x" are both refused.
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // number is written even when the range refuses it: "70000" as a port leaves 70000 there and
    // returns false. Callers use it only after true.
    return error == std::errc() && end == text.data() + text.size() && number >= least && number <= most;
}

// A room is one token of a NATS subject: no dots, no wildcards, no blanks,
// so that no room name can listen to or speak in another room.
bool validRoom(const std::string& room) {
    if (room.empty() || room.size() > 64) return false;
    for (char c : room) {
        // Plain ranges instead of isalnum, so that the locale has no say and bytes outside ASCII
        // are refused.
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

std::string listFaultText(const std::string& file, const ListFault& fault) {
    return quoted(file) + " line " + std::to_string(fault.line) + ": " + quoted(fault.shownEntry) + " " + fault.why;
}

// What is wrong with one value of an access option, an entry or a file of
// entries; nothing when it is taken. A host name is looked up here, once.
std::optional<std::string> accessValueFault(AddressBlocks& blocks, const std::string& value, bool file) {
    // Set by whichever call fails and put after the quoted value, so it has to read as the end of
    // a sentence.
    std::string whyNot;
    if (!file) {
        if (addAccessEntry(blocks, value, whyNot)) return std::nullopt;
        return quoted(shownEntry(value)) + " " + whyNot;
    }
    std::string text;
    if (!readAccessFile(value, text, whyNot)) return quoted(value) + " " + whyNot;
    ListFault fault;
    // A fault inside the file is named with its line and entry; one that concerns the file as a
    // whole was answered above with the path alone.
    if (!addAccessText(blocks, text, fault)) return listFaultText(value, fault);
    return std::nullopt;
}

// Fills access as it goes, so the entries before a bad one are already in the lists when a fault
// is returned. The caller then drops the whole Options.
std::optional<std::string> accessFault(const Texts& texts, AccessList& access) {
    struct Source {
        const char* option;
        // References, so that entries go straight into the caller's lists and no values are
        // copied.
        const std::vector<std::string>& values;
        bool files;
        AddressBlocks& blocks;
    };
    const Source sources[] = {
        {"--allow", texts.allow, false, access.allowed},
        {"--allow-file", texts.allowFiles, true, access.allowed},
        {"--deny", texts.deny, false, access.denied},
        {"--deny-file", texts.denyFiles, true, access.denied},
    };
    // Faults come up in the order of this table, not of the command line: with a bad --deny
    // written before a bad --allow, the --allow is the one reported.
    for (const Source& source : sources) {
        for (const std::string& value : source.values) {
            std::optional<std::string> fault = accessValueFault(source.blocks, value, source.files);
            if (fault) return std::string(source.option) + ": " + *fault;
        }
    }
    // Set because an allow option was given, however many entries came of it.
    access.allowListed = !texts.allow.empty() || !texts.allowFiles.empty();
    return std::nullopt;
}

// Files alone made the allow list and none held an entry: no one will join,
// as the operator wrote, but seldom as meant. Said once for each such file,
// and only by a server that goes on to start.
void warnOfEmptyAllowList(const Texts& texts, const AccessList& access) {
    if (!access.allowListed || !access.allowed.byLength.empty()) return;
    for (auto file = texts.allowFiles.begin(); file != texts.allowFiles.end(); ++file) {
        if (std::find(texts.allowFiles.begin(), file, *file) != file) continue;
        std::fprintf(stderr, "quorvel: warning: --allow-file %s holds no entry: no client will be let in\n",
                     quoted(*file).c_str());
    }
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty part. The
// result thus has at least one element, and that lets the later checks take an empty urls to mean
// that --cluster was not given.
std::vector<std::string> splitAtCommas(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Each round finds the next comma and then moves start just past it; what follows the last
    // comma is added after the loop.
    for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
        parts.push_back(text.substr(start, comma - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

// field picks which yes-or-no member of the parsed URL is asked about, so one loop serves both the
// tls and the credentials question. A URL that does not parse counts as no.
bool anyUrl(const ClusterSettings& cluster, bool ServerUrl::*field) {
    for (const std::string& url : cluster.urls) {
        ServerUrl parsed;
        if (parseServerUrl(url, parsed) && parsed.*field) return true;
    }
    return false;
}

// Returns false at all times, so that a caller can set the refusal and give up in a single return.
bool fileRefused(const std::string& option, const std::string& path, const std::string& why, std::string& refusal) {
    refusal = option + ": " + quoted(path) + " " + why;
    return false;
}

// --room-key, --cluster-ca and --cluster-credentials: each file is read now,
// so that a bad one is bad usage, and named by its path, never by what it
// holds.
template <typename Given>
bool checkedClusterFiles(const Texts& texts, Given given, ClusterSettings& cluster, std::string& refusal) {
    for (const char* option : {"--room-key", "--cluster-ca", "--cluster-credentials"}) {
        if (!given(option) || !cluster.urls.empty()) continue;
        refusal = std::string(option) + ": only used with --cluster";
        return false;
    }
    std::string why;
    if (given("--room-key") && !readRoomKeyFile(texts.roomKey, cluster.roomKey, why)) {
        return fileRefused("--room-key", texts.roomKey, why, refusal);
    }
    if (given("--cluster-ca")) {
        if (!anyUrl(cluster, &ServerUrl::tls)) {
            refusal = "--cluster-ca: only used with tls:// servers";
            return false;
        }
        if (!readCaFile(texts.clusterCa, cluster.caCertificates, why) || !clusterCaUsable(cluster.caCertificates, why)) {
            return fileRefused("--cluster-ca", texts.clusterCa, why, refusal);
        }
    }
    if (given("--cluster-credentials")) {
        if (anyUrl(cluster, &ServerUrl::credentials)) {
            refusal = "--cluster-credentials: the --cluster URLs carry credentials of their own";
            return false;
        }
        if (!readCredentialsFile(texts.clusterCredentials, cluster.credentials, why)) {
            return fileRefused("--cluster-credentials", texts.clusterCredentials, why, refusal);
        }
    }
    return true;
}

// ADDRESS:PORT, an IPv6 address in brackets.
bool parseAddressAndPort(const std::string& text, Endpoint& endpoint) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size()) return false;
    const std::string address = text.substr(0, colon);
    const bool bracketed = !address.empty() && address.front() == '[';
    if (!bracketed && address.find(':') != std::string::npos) return false;
    long port = 0;
    if (!parseAddress(address, endpoint) || !parseNumber(text.substr(colon + 1), 1, 65535, port)) return false;
    endpoint.port = static_cast<std::uint16_t>(port);
    return true;
}

// An origin as a browser sends it: a scheme, "://" and a host with perhaps
// a port, nothing after it.
bool validOrigin(const std::string& origin) {
    for (const char* scheme : {"http://", "https://"}) {
        std::string_view prefix(scheme);
        if (origin.compare(0, prefix.size(), prefix) != 0) continue;
        std::string host = origin.substr(prefix.size());
        return !host.empty() && host.find_first_of("/?#@ \t") == std::string::npos &&
               std::all_of(host.begin(), host.end(), [](char c) { return c > 0x20 && c < 0x7F; });
    }
    return false;
}

// --websocket and --websocket-origin.
template <typename Given>
std::optional<std::string> webSocketFault(const Texts& texts, Given given, Options& options) {
    if (!given("--websocket")) {
        if (!texts.webSocketOrigins.empty()) return std::string("--websocket-origin: only used with --websocket");
        return std::nullopt;
    }
    long number = 0;
    if (!parseNumber(texts.webSocket, 1, 65535, number)) {
        return "--websocket: " + quoted(texts.webSocket) + " is not a port number (1 to 65535)";
    }
    if (number == options.port) return "--websocket: " + quoted(texts.webSocket) + " is the relay's own port";
    options.webSocketPort = static_cast<std::uint16_t>(number);
    for (const std::string& origin : texts.webSocketOrigins) {
        if (!validOrigin(origin)) {
            return "--websocket-origin: " + quoted(shownEntry(origin)) +
                   " is not an origin (http:// or https://, a host, perhaps a port, nothing after it)";
        }
    }
    options.webSocketOrigins = texts.webSocketOrigins;
    return std::nullopt;
}

CommandLine checked(const Texts& texts, const std::vector<OptionRow>& rows, CLI::App& app) {
    auto given = [&](const char* name) {
        return findRow(rows, name) != nullptr && app.count(name) > 0;
    };
    CommandLine line;
    Options& options = line.options;
    long number = 0;
    if (given("--port")) {
        if (!parseNumber(texts.port, 1, 65535, number)) {
            return failed("--port: " + quoted(texts.port) + " is not a port number (1 to 65535)");
        }
        options.port = static_cast<std::uint16_t>(number);
    }
    if (given("--bind")) {
        options.bindGiven = true;
        if (!parseAddress(texts.bind, options.bindAddress)) {
            if (isScopedIPv6Address(texts.bind)) {
                return failed("--bind: " + quoted(texts.bind) + " " + ScopedAddressRefusal);
            }
            // 0x7f000001, 2130706433, 0177.0.0.1, 127.1: a lookup would take
            // them for 127.0.0.1, an address the operator did not write.
            if (resolverReadsAsAddress(texts.bind)) {
                return failed("--bind: " + quoted(texts.bind) +
                              " is an address in a form other than four numbers 0 to 255 with dots, such as 127.0.0.1");
            }
            if (!looksLikeHostName(texts.bind) || !firstIPv4Address(texts.bind, options.bindAddress)) {
                return failed("--bind: " + quoted(texts.bind) +
                              " is neither an IPv4 or IPv6 address nor a host name with an IPv4 address");
            }
        }
    }
    if (given("--max-clients")) {
        if (!parseNumber(texts.maxClients, 1, MostClientsLimit, number)) {
            return failed("--max-clients: " + quoted(texts.maxClients) + " is not a number from 1 to 1000000");
        }
        options.maxClients = static_cast<int>(number);
    }
    if (given("--max-per-address")) {
        if (!parseNumber(texts.maxPerAddress, 1, MostClientsLimit, number)) {
            return failed("--max-per-address: " + quoted(texts.maxPerAddress) + " is not a number from 1 to 1000000");
        }
        options.maxPerAddress = static_cast<int>(number);
    }
    if (options.maxClients > 0 || options.maxPerAddress > 0) options.keepAliveSeconds = KeepAliveWithLimits;
    if (given("--keepalive")) {
        if (!parseNumber(texts.keepAlive, 0, MostKeepAliveSeconds, number)) {
            return failed("--keepalive: " + quoted(texts.keepAlive) + " is not a number of seconds from 0 to 86400");
        }
        options.keepAliveSeconds = static_cast<int>(number);
    }
    if (given("--send-threads")) {
        if (!parseNumber(texts.sendThreads, 0, MostSendThreads, number)) {
            return failed("--send-threads: " + quoted(texts.sendThreads) + " is not a number from 0 to 64");
        }
        options.sendThreads = static_cast<int>(number);
        options.sendThreadsGiven = true;
    }
    if (std::optional<std::string> fault = accessFault(texts, options.access)) return failed(*fault);
    if (given("--cluster")) {
        options.cluster.urls = splitAtCommas(texts.cluster);
        std::size_t tls = 0;
        for (std::size_t i = 0; i < options.cluster.urls.size(); ++i) {
            ServerUrl parsed;
            if (parseServerUrl(options.cluster.urls[i], parsed)) {
                if (parsed.tls) ++tls;
                continue;
            }
            // Named only by what is surely no password, else by its place.
            const std::string shown = shownServer(options.cluster.urls[i]);
            std::string which = !shown.empty() ? quoted(shown)
                                : "URL " + std::to_string(i + 1) + " (not shown: it may hold a password)";
            return failed("--cluster: " + which +
                          " is not a NATS server URL ([nats://|tls://][USER[:PASSWORD]@]HOST[:PORT])");
        }
        // TLS is asked of every server or of none.
        if (tls != 0 && tls != options.cluster.urls.size()) {
            return failed("--cluster: tls:// and nats:// servers are not mixed");
        }
    }
    if (given("--room")) {
        if (options.cluster.urls.empty()) return failed("--room: a room is only joined with --cluster");
        if (!validRoom(texts.room)) {
            return failed("--room: " + quoted(texts.room) + " is not a room name (letters, digits, - and _)");
        }
        options.cluster.room = texts.room;
    }
    std::string refusal;
    if (!checkedClusterFiles(texts, given, options.cluster, refusal)) return failed(refusal);
    if (given("--tls-cert") != given("--tls-key")) {
        return failed(given("--tls-cert") ? "--tls-cert: needs --tls-key too" : "--tls-key: needs --tls-cert too");
    }
    if (std::optional<std::string> fault = webSocketFault(texts, given, options)) return failed(*fault);
    if (given("--max-handshakes")) {
        if (!given("--tls-cert") && !given("--websocket")) {
            return failed("--max-handshakes: only used with --tls-cert or --websocket");
        }
        if (!parseNumber(texts.maxHandshakes, 1, MostClientsLimit, number)) {
            return failed("--max-handshakes: " + quoted(texts.maxHandshakes) + " is not a number from 1 to 1000000");
        }
        options.maxHandshakes = static_cast<int>(number);
    }
    if (given("--tls-cert")) {
        options.tlsCertificateFile = texts.tlsCertificate;
        options.tlsKeyFile = texts.tlsKey;
        std::string reason;
        TlsFile faultyFile = TlsFile::Certificate;
        if (!loadTlsCredentials(options.tlsCredentials, texts.tlsCertificate, texts.tlsKey, reason, faultyFile)) {
            return failed((faultyFile == TlsFile::Key ? "--tls-key: " : "--tls-cert: ") + reason);
        }
    }
    options.exitOnError = given("--exit-on-error");
    options.tagTexts = given("--tag-texts");
    if (given("--metrics")) {
        options.metricsGiven = true;
        if (!parseAddressAndPort(texts.metrics, options.metricsAddress)) {
            return failed("--metrics: " + quoted(shownEntry(texts.metrics)) +
                          " is not ADDRESS:PORT (127.0.0.1:9100, [::1]:9100)");
        }
    }
    options.timestamps = given("--timestamps");
    options.showPorts = given("--show-ports");
    warnOfEmptyAllowList(texts, options.access);
    return line;
}

}  // namespace

CrowdNote crowdNoteFor(const Options& options) {
    if (options.sendThreadsGiven) return CrowdNote{};
    const std::string size = std::to_string(CrowdedRoom);
    return CrowdNote{CrowdedRoom,
                     "quorvel: the room has passed " + size +
                         " clients; --send-threads 8 shares their sends (see 'quorvel --help')"};
}

CommandLine parseCommandLine(int argc, char** argv) {
    if (PlatformHelpSwitch != nullptr) {
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], PlatformHelpSwitch) == 0) argv[i] = const_cast<char*>("--help");
        }
    }
    Texts texts;
    const std::vector<OptionRow> rows = optionRows(texts);
    if (std::optional<std::string> fault = firstFault(rows, argc, argv)) return failed(*fault);
    CLI::App app{"Quorvel: a chat relay. Every text one client sends goes, unchanged, to every other "
                 "connected client; the console shows each connect, disconnect, text and sockets failure.",
                 "quorvel"};
    app.set_version_flag("--version", VersionLine, "Print the version and exit");
    for (const OptionRow& row : rows) {
        if (row.valueName == nullptr) {
            app.add_flag(row.name, row.help);
        } else if (row.texts != nullptr) {
            // One value each time it is given, as for the other options.
            app.add_option(row.name, *row.texts, row.help)
                ->type_name(row.valueName)
                ->expected(1)
                ->allow_extra_args(false)
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        } else {
            app.add_option(row.name, *row.text, row.help)->type_name(row.valueName);
        }
    }
    app.allow_extras();
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& request) {
        // --help or --version: the library prints them.
        return CommandLine{Options{}, false, app.exit(request)};
    } catch (const CLI::ParseError&) {
        // firstFault has named whatever CLI11 refuses; its own words are not ours.
        return failed("the command line cannot be read");
    }
    std::vector<std::string> extras = app.remaining();
    if (!extras.empty()) {
        const std::string& first = extras.front();
        if (first.rfind("-", 0) == 0) return failed("unknown option " + quoted(first));
        return failed("unexpected argument " + quoted(first));
    }
    return checked(texts, rows, app);
}

}  // namespace quorvel
