#pragma once
// The texts of one pass, held once for every reader: a reader whose socket
// takes them at once is sent them straight from here, and only what a socket
// does not take is copied into that reader's backlog. So the memory of a pass
// does not grow with the number of readers, and no reader's room depends on
// what the others hold.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

struct Client;

struct PassPiece {
    const Client* sender;  // who sent it: it is never sent back there; nullptr for one from another relay
    std::size_t end;       // where it ends in bytes
};

struct PassLog {
    std::string bytes;
    std::vector<PassPiece> pieces;
};

void addPiece(PassLog& log, const Client* sender, std::string_view piece);

std::string_view pieceText(const PassLog& log, std::size_t index);
std::size_t pieceStart(const PassLog& log, std::size_t index);

// Empties the log for the next pass; the storage of an unusually large pass
// goes back.
void clearPassLog(PassLog& log);

}  // namespace quorvel
