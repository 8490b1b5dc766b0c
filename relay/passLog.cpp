#include "relay/passLog.h"

namespace quorvel {
namespace {

// A pass holds at most one piece from each client; more than this is a pass
// of a very large room, whose storage is not kept for the next.
constexpr std::size_t KeptPassBytes = std::size_t{1} << 20;

}  // namespace

void addPiece(PassLog& log, const Client* sender, std::string_view piece) {
    log.bytes.append(piece);
    log.pieces.push_back(PassPiece{sender, log.bytes.size()});
}

std::size_t pieceStart(const PassLog& log, std::size_t index) {
    return index == 0 ? 0 : log.pieces[index - 1].end;
}

std::string_view pieceText(const PassLog& log, std::size_t index) {
    std::size_t start = pieceStart(log, index);
    return std::string_view(log.bytes).substr(start, log.pieces[index].end - start);
}

void clearPassLog(PassLog& log) {
    if (log.bytes.capacity() > KeptPassBytes) {
        std::string().swap(log.bytes);
        std::vector<PassPiece>().swap(log.pieces);
        return;
    }
    log.bytes.clear();
    log.pieces.clear();
}

}  // namespace quorvel
