// The relay the page's tests run against: the server itself, which serves
// the page and the room on its WebSocket port (--websocket) beside its TCP
// port. start() and stop() (start() again comes back on the same ports),
// the address and the two ports.
import { spawn } from 'node:child_process';

// launcher: a command the server is started through, such as ['wine'] for
// quorvel.exe; extraArguments go to the server as well.
export function serverRelay({ program, host, tcpPort, webPort, launcher = [], extraArguments = [] }) {
  let child = null;
  const browsersLine = `Browsers: http://${host}:${webPort}/`;

  async function start() {
    const argumentsGiven = ['--bind', host, '--port', String(tcpPort), '--websocket', String(webPort),
      ...extraArguments];
    const [command, ...before] = [...launcher, program];
    child = spawn(command, [...before, ...argumentsGiven], { stdio: ['ignore', 'pipe', 'inherit'] });
    await untilListening(child, browsersLine);
  }

  // Ends the server at once, as a crash or a power cut would.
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

// Until both ports listen: the TCP port's "Listening for connections...",
// or its second one when start-up could not make it listen (the server
// tries again every 5 s), and the browsers' port's line, which comes only
// once it listens.
function untilListening(child, browsersLine) {
  return new Promise((resolve, reject) => {
    let partial = '';
    let startedUp = false;
    let failedAtStart = false;
    let listening = false;
    let browsers = false;
    const onData = (data) => {
      const lines = (partial + data.toString('latin1')).split('\n');
      partial = lines.pop();
      for (const line of lines.map((text) => text.replace(/\r$/, ''))) {
        if (!startedUp && /^(Socket|Bind|Listen) failed with error: /.test(line)) failedAtStart = true;
        if (line === 'Listening for connections...') {
          listening = listening || startedUp || !failedAtStart;
          startedUp = true;
        }
        browsers = browsers || line === browsersLine;
      }
      if (listening && browsers) {
        child.stdout.off('data', onData);
        child.stdout.resume();
        resolve();
      }
    };
    child.stdout.on('data', onData);
    child.once('exit', (code) => reject(new Error(`the server ended (${code}) before it listened`)));
  });
}
