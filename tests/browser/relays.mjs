// The relays the page's tests run against, each with the same face: start()
// and stop() (start() again comes back on the same ports), the address and
// the two ports. The stand-in serves the built page and relays as the
// server does toward browsers; with --server the tests run the real one.
import { spawn } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { WebSocketServer } from 'ws';

const PieceSize = 512;

// The pieces the relay makes of what it read: at most 512 bytes each, each
// ending at its first zero byte.
export function piecesOf(bytes) {
  const pieces = [];
  for (let at = 0; at < bytes.length; at += PieceSize) {
    const piece = bytes.subarray(at, at + PieceSize);
    const zero = piece.indexOf(0);
    const kept = zero === -1 ? piece : piece.subarray(0, zero);
    if (kept.length > 0) pieces.push(kept);
  }
  return pieces;
}

// A relay in this process, with ws: GET / gives the page with the headers
// that web/chatPage.h names; a WebSocket member gets each piece as one
// binary message and a TCP member as bytes; no one gets their own back.
export async function standInRelay({ host, tcpPort, webPort, pageDir }) {
  const page = await readFile(path.join(pageDir, 'chatPage.html'));
  const policy = (await readFile(path.join(pageDir, 'chatPage.csp'), 'utf8')).trim();
  let running = null;

  function serveHttp(request, response) {
    if (request.method !== 'GET' || request.url !== '/') {
      response.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' }).end('Not found\n');
      return;
    }
    response.writeHead(200, {
      'Content-Type': 'text/html; charset=utf-8',
      'Content-Security-Policy': policy,
      'X-Content-Type-Options': 'nosniff',
      'Cache-Control': 'no-store',
    });
    response.end(page);
  }

  async function start() {
    const members = new Set();
    const relay = (from, bytes) => {
      for (const piece of piecesOf(bytes)) {
        for (const member of members) if (member !== from) member.send(piece);
      }
    };
    const join = (member) => {
      members.add(member);
      return () => members.delete(member);
    };

    const web = http.createServer(serveHttp);
    const sockets = new WebSocketServer({
      server: web,
      handleProtocols: (offered) => (offered.has('binary') ? 'binary' : false),
    });
    sockets.on('connection', (socket) => {
      const member = { send: (piece) => socket.send(piece, { binary: true }), end: () => socket.terminate() };
      const leave = join(member);
      socket.on('message', (data) => relay(member, Buffer.from(data)));
      socket.on('close', leave);
      socket.on('error', leave);
    });

    const tcp = net.createServer((socket) => {
      const member = { send: (piece) => socket.write(piece), end: () => socket.destroy() };
      const leave = join(member);
      socket.on('data', (data) => relay(member, data));
      socket.on('close', leave);
      socket.on('error', leave);
    });

    await Promise.all([listen(web, host, webPort), listen(tcp, host, tcpPort)]);
    running = { web, sockets, tcp, members };
  }

  // Drops every member at once, as a server that has gone would.
  async function stop() {
    if (!running) return;
    const { web, sockets, tcp, members } = running;
    running = null;
    for (const member of members) member.end();
    const closed = Promise.all([closeServer(web), closeServer(tcp), new Promise((done) => sockets.close(done))]);
    web.closeAllConnections();
    await closed;
  }

  return { host, tcpPort, webPort, start, stop };
}

// The server itself, which serves the page and the room on its WebSocket
// port (--websocket) beside its TCP port; extraArguments go to it as well.
export function serverRelay({ program, host, tcpPort, webPort, extraArguments = [] }) {
  let child = null;

  async function start() {
    const argumentsGiven = ['--bind', host, '--port', String(tcpPort), '--websocket', String(webPort),
      ...extraArguments];
    child = spawn(program, argumentsGiven, { stdio: ['ignore', 'pipe', 'inherit'] });
    await untilLine(child, 'Listening for connections...');
  }

  async function stop() {
    if (!child) return;
    const ending = child;
    child = null;
    if (ending.exitCode !== null || ending.signalCode !== null) return;
    const ended = new Promise((done) => ending.once('exit', done));
    ending.kill('SIGKILL');
    await ended;
  }

  return { host, tcpPort, webPort, start, stop };
}

function untilLine(child, wanted) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const onData = (data) => {
      seen += data.toString('latin1');
      if (seen.split(/\r?\n/).includes(wanted)) {
        child.stdout.off('data', onData);
        child.stdout.resume();
        resolve();
      }
    };
    child.stdout.on('data', onData);
    child.once('exit', (code) => reject(new Error(`the server ended (${code}) before "${wanted}"`)));
  });
}

function listen(server, host, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve();
    });
  });
}

function closeServer(server) {
  return new Promise((resolve) => server.close(() => resolve()));
}
