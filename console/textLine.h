#pragma once
// How a text line says where its text came from. By default it does not: a
// text is a line of its own, as it always was, so a client can make a line
// that reads like a report line. With tags on (--tag-texts) every text line
// begins with "Text from ", the sender's address as the connect lines give
// it and ": ", or with "Text from cluster: " for a text from another relay
// of the room; no text can then pass for a report line.

#include "platform/endpoint.h"

#include <string_view>

namespace quorvel {

// Tags every text line from now on, or no longer; off until called.
void tagTextLines(bool on);

// A text a client of this relay sent from sender.
void writeClientTextLine(std::string_view receivedText, const Endpoint& sender);

// A text from another relay of the room.
void writeRoomTextLine(std::string_view receivedText);

}  // namespace quorvel
