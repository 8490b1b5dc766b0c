#pragma once
// The files that keep the link's secrets off the command line, which every
// local user can read (ps): the room's key (--room-key), the credentials for
// the NATS servers (--cluster-credentials) and the CA that signed their
// certificates (--cluster-ca). Read once, at start; a refusal says what is
// wrong with the file, never what it holds.
//
//   room key     at least 32 bytes, used as they are; or one line of hex
//                digits (64 or more, an even number), used as the bytes
//                they spell. A final LF or CR LF is not part of either.
//                A file of hex digits alone is the hex form, refused if
//                it is not such a line.
//   credentials  one line: USER:PASSWORD (split at the first ':') or, with
//                no ':', a token; or a NATS .creds file (a user JWT and its
//                NKey seed, as nsc writes them), handed to the NATS client.

#include <cstddef>
#include <string>

namespace quorvel {

constexpr std::size_t LeastRoomKeyBytes = 32;
// Files past this size are not what they should be, and are not read whole.
constexpr std::size_t MostLinkFileBytes = 64 << 10;
// A CA file may be a whole bundle: the system's is some 200 KiB.
constexpr std::size_t MostCaFileBytes = 1 << 20;

struct ClusterCredentials {
    enum class Form { None, UserPassword, Token, NatsCredsFile };
    Form form = Form::None;
    std::string user;
    std::string password;
    std::string token;
    std::string credsFile;  // with NatsCredsFile: the file, read by the NATS client
};

// False, with why (no secret in it), when the file cannot be taken.
bool readRoomKeyFile(const std::string& path, std::string& key, std::string& why);
bool readCredentialsFile(const std::string& path, ClusterCredentials& credentials, std::string& why);
// The CA file's text, which the NATS client takes from memory: given the
// path, it would open the file itself, and a pipe there would hold start-up.
// Whether the text holds certificates is the client's to say
// (clusterCaUsable).
bool readCaFile(const std::string& path, std::string& certificates, std::string& why);

}  // namespace quorvel
