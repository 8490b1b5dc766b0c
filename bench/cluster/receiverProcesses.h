#pragma once
// The receiving clients, spread over child processes: one process may hold
// fewer descriptors than the largest loads have clients. Each child connects
// its share, says when every one of them has the check text, takes the
// texts and hands its tally to the parent, over a pipe each way:
//
//   child to parent   "connected N", "served 1" (or "served 0"), then
//                     "tally KEY REACHED LAST-ARRIVAL-NS" for each text, "bad
//                     N" and "end"
//   parent to child   "go" when the sender starts; end of file to give up
//
// The steady clock is the machine's, so arrival times of several processes
// compare with send times of the parent.

#include "clusterOptions.h"

#include "../loadgen/receivers.h"

#include <chrono>
#include <string>
#include <vector>

namespace clusterload {

// The most receivers one child holds.
constexpr int ReceiversPerProcess = 10000;

struct ReceiverProcess {
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
    std::string pending;  // what has come from the child, not yet a whole line
    int connected = 0;
    bool served = false;
};

// Forks the children; before any thread is started. Receiver i is the
// (i / children)-th of child i % children and goes to relay i % relays.
std::vector<ReceiverProcess> startReceiverProcesses(const Options& options);

// Until every child has said how many it connected; their sum.
int awaitConnected(std::vector<ReceiverProcess>& children, std::chrono::milliseconds patience);

// Whether every child has said that all of its receivers are served, waiting
// at most patience for more of them to say so.
bool allServed(std::vector<ReceiverProcess>& children, std::chrono::milliseconds patience);

void tellGo(std::vector<ReceiverProcess>& children);

// Every child's tally, merged as one receiving process's would be; waits
// until every child has sent its own.
loadgen::Tally collectTallies(std::vector<ReceiverProcess>& children, std::size_t texts,
                              std::chrono::milliseconds patience);

// Closes the pipes, which ends the children that wait, and reaps them.
void endReceiverProcesses(std::vector<ReceiverProcess>& children);

}  // namespace clusterload
