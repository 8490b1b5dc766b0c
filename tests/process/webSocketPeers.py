#!/usr/bin/python3
"""Browsers and line clients in one room, with peers that are not ours:
Debian's python3-websockets as two browsers, ncat as two line clients.
Each sees the others' texts, whole and in order, and never its own; a
browser's close is answered with its code.

Runs on a private host (scripts/private-host.sh); the server is the
program given, started here:

  webSocketPeers.py --server PROGRAM [--wine]
"""

import argparse
import asyncio
import sys

import websockets

Host = "127.0.0.1"
Port = 8088
BrowserPort = 8080
Patience = 20  # seconds any one awaited event may take


class Console:
    """The server's standard output, line by line, awaited by content."""

    def __init__(self, stream):
        self.stream = stream
        self.lines = []
        self.grew = asyncio.Event()

    async def read(self):
        while True:
            line = await self.stream.readline()
            if not line:
                return
            self.lines.append(line.decode(errors="replace").rstrip("\r\n"))
            self.grew.set()

    async def awaitCount(self, text, count):
        async def counted():
            while sum(1 for line in self.lines if line == text) < count:
                self.grew.clear()
                await self.grew.wait()
        try:
            await asyncio.wait_for(counted(), Patience)
        except asyncio.TimeoutError:
            raise AssertionError(f"the console never said {text!r} {count} times; it said {self.lines}")


class LineClient:
    """ncat, connected to the relay's port: what it read, awaited by length."""

    async def start(self):
        self.process = await asyncio.create_subprocess_exec(
            "ncat", Host, str(Port), stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
        self.received = b""
        return self

    def send(self, data):
        self.process.stdin.write(data)

    async def awaitBytes(self, count):
        try:
            while len(self.received) < count:
                more = await asyncio.wait_for(self.process.stdout.read(4096), Patience)
                if not more:
                    break
                self.received += more
        except asyncio.TimeoutError:
            pass
        return self.received

    async def stop(self):
        self.process.stdin.close()
        await asyncio.wait_for(self.process.wait(), Patience)


async def browserBytes(browser, count):
    """What a browser received, message by message, until count bytes."""
    received = b""
    while len(received) < count:
        message = await asyncio.wait_for(browser.recv(), Patience)
        assert isinstance(message, bytes), f"a text reaches a browser as a binary message, not {message!r}"
        received += message
    return received


def expectEqual(what, got, wanted):
    if got != wanted:
        raise AssertionError(f"{what}: got {got!r}, wanted {wanted!r}")


async def chat(console):
    url = f"ws://{Host}:{BrowserPort}/"
    first = await websockets.connect(url, max_size=None)
    second = await websockets.connect(url, max_size=None)
    lines = [await LineClient().start(), await LineClient().start()]
    await console.awaitCount(f"Client connected: {Host}", 4)

    fromLine = b"a line client's text\n"
    lines[0].send(fromLine)
    await lines[0].process.stdin.drain()
    expectEqual("the first browser", await browserBytes(first, len(fromLine)), fromLine)
    expectEqual("the second browser", await browserBytes(second, len(fromLine)), fromLine)
    expectEqual("the other line client", await lines[1].awaitBytes(len(fromLine)), fromLine)

    # A browser's texts, text and binary messages alike, in the order sent.
    sent = [f"browser text {n}\n".encode() for n in range(20)]
    for n, text in enumerate(sent):
        await first.send(text.decode() if n % 2 == 0 else text)
    browserTexts = b"".join(sent)
    expectEqual("the second browser", await browserBytes(second, len(browserTexts)), browserTexts)
    expectEqual("the other line client", await lines[1].awaitBytes(len(fromLine + browserTexts)),
                fromLine + browserTexts)
    expectEqual("the first line client", await lines[0].awaitBytes(len(browserTexts)), browserTexts)

    # Neither hears itself: what comes after its own texts, in order, is the
    # next one's.
    marker = b"the last word\n"
    lines[1].send(marker)
    await lines[1].process.stdin.drain()
    expectEqual("the first browser after its own texts", await browserBytes(first, len(marker)), marker)
    expectEqual("the first line client after its own text", await lines[0].awaitBytes(len(browserTexts + marker)),
                browserTexts + marker)

    await first.close(code=1000)
    expectEqual("the close's answer", first.close_code, 1000)
    await console.awaitCount(f"Client disconnected: {Host}", 1)
    await second.close()
    for client in lines:
        await client.stop()
    await console.awaitCount(f"Client disconnected: {Host}", 4)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--wine", action="store_true")
    arguments = parser.parse_args()
    command = (["wine"] if arguments.wine else []) + [
        arguments.server, "--bind", Host, "--port", str(Port), "--websocket", str(BrowserPort)]
    server = await asyncio.create_subprocess_exec(*command, stdout=asyncio.subprocess.PIPE)
    console = Console(server.stdout)
    reading = asyncio.ensure_future(console.read())
    try:
        await console.awaitCount(f"Browsers: http://{Host}:{BrowserPort}/", 1)
        await chat(console)
    finally:
        server.terminate()
        await server.wait()
        await reading
    print("webSocketPeers: two browsers and two ncat clients chatted in one room")


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except AssertionError as failure:
        print(f"webSocketPeers: {failure}", file=sys.stderr)
        sys.exit(1)
