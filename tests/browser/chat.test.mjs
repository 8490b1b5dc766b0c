// The chat page in a headless Chromium: two pages and a line client chat,
// what a text shows, losing the server and coming back, and the page at a
// phone's width. Run by run.sh on a private host, which says what it takes.
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { parseArgs } from 'node:util';
import puppeteer from 'puppeteer-core';
import { serverRelay } from './relays.mjs';

const SkipCode = 77;
const Patience = 20000;

const { values: options } = parseArgs({
  options: {
    server: { type: 'string' },
    wine: { type: 'boolean', default: false },
    'server-arg': { type: 'string', multiple: true, default: [] },
    out: { type: 'string' },
    docs: { type: 'string' },
    chromium: { type: 'string', default: 'chromium' },
  },
});
if (!options.server) {
  console.error('chat.test.mjs: give --server (the quorvel that serves the page), and --wine for quorvel.exe');
  process.exit(2);
}

// The private host's relay address (scripts/private-host.sh), and the ports
// the server takes without options and beside them.
const where = { host: '127.0.0.20', tcpPort: 8088, webPort: 8080 };
const relay = serverRelay({
  program: options.server, launcher: options.wine ? ['wine'] : [], extraArguments: options['server-arg'], ...where,
});
const pageAddress = `http://${where.host}:${where.webPort}/`;

let browser;
let profile;

before(async () => {
  profile = await mkdtemp(path.join(os.tmpdir(), 'quorvel-chromium-'));
  // Headless (puppeteer adds --headless), none of Chromium's own calls to
  // the network, which the private host does not have, and a fresh profile
  // each run. Chromium refuses to start as root with its sandbox (a user
  // namespace's root too), so only then is the sandbox turned off.
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  try {
    browser = await puppeteer.launch({ executablePath: options.chromium, headless: true, pipe: true, args });
  } catch (error) {
    console.log(`browser: Chromium cannot start here, skipped: ${error.message.split('\n')[0]}`);
    process.exit(SkipCode);
  }
  await relay.start();
});

after(async () => {
  await browser?.close();
  await relay.stop();
  if (profile) await rm(profile, { recursive: true, force: true });
});

// A page of the room, once it says it is connected. Every page error and
// every refusal of its Content-Security-Policy fails the test.
async function openPage({ width = 900, height = 700, scheme = 'light', scale = 1 } = {}) {
  const page = await browser.newPage();
  page.setDefaultTimeout(Patience);
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('dialog', (dialog) => {
    problems.push(`dialog: ${dialog.message()}`);
    dialog.dismiss();
  });
  page.on('console', (message) => {
    if (/Content Security Policy/i.test(message.text())) problems.push(`policy: ${message.text()}`);
  });
  page.problems = problems;
  await page.setViewport({ width, height, deviceScaleFactor: scale });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
  await page.goto(pageAddress);
  await untilState(page, 'connected');
  return page;
}

function untilState(page, state) {
  return page.waitForSelector(`body[data-state="${state}"]`);
}

async function sendFrom(page, text) {
  await page.type('#text', text);
  await page.keyboard.press('Enter');
}

// What the page shows: its texts in order, each with whether it is marked
// as its own, and the signs of the controls in it.
function shownTexts(page) {
  return page.$$eval('#texts .text', (items) =>
    items.map((item) => ({
      text: item.querySelector('.body').textContent,
      mine: item.classList.contains('mine'),
      marks: [...item.querySelectorAll('.mark')].map((mark) => mark.textContent),
    })));
}

// Waits are checked on each change of the page's document: a page that is
// not the browser's front tab gets no animation frames to check them in.
const onChange = { polling: 'mutation' };

async function untilShown(page, text) {
  try {
    await page.waitForFunction(
      (wanted) => [...document.querySelectorAll('#texts .text .body')].some((body) => body.textContent === wanted),
      onChange, text);
  } catch (error) {
    const shown = (await shownTexts(page)).map((item) => item.text);
    throw new Error(`never shown: ${JSON.stringify(text)}; shown: ${JSON.stringify(shown)}`, { cause: error });
  }
}

function textCount(page) {
  return page.$$eval('#texts .text', (items) => items.length);
}

// Sends one text from the line client and waits until every page shows
// one text more. One at a time, so that the relay reads each on its own and
// not several at once as one piece.
async function lineSays(client, pages, bytes) {
  const counts = await Promise.all(pages.map(textCount));
  client.send(bytes);
  await Promise.all(pages.map((page, index) => page.waitForFunction(
    (count) => document.querySelectorAll('#texts .text').length > count, onChange, counts[index])));
}

// Nothing sticks out sideways: not the document, not the texts' scroller,
// no bar, box, button or text.
async function assertFits(page, width) {
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
  assert.ok(await page.$eval('#log', (log) => log.scrollWidth <= log.clientWidth));
  const boxes = await page.$$eval('.bar, .bar > *, .compose, .compose > *, .text', (elements) =>
    elements.filter((element) => !element.hidden).map((element) => element.getBoundingClientRect())
      .map(({ left, right }) => ({ left, right })));
  for (const { left, right } of boxes) assert.ok(left >= 0 && right <= width, `${left}..${right} of ${width}`);
}

async function screenshotTo(folder, file, page) {
  if (!folder) return;
  await mkdir(folder, { recursive: true });
  await page.screenshot({ path: path.join(folder, file) });
}

function noProblems(...pages) {
  for (const page of pages) assert.deepEqual(page.problems, []);
}

// A line client such as ncat: what it read, and a wait for bytes to come.
async function lineClient() {
  const socket = net.connect(where.tcpPort, where.host);
  await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
  let received = Buffer.alloc(0);
  const waiters = new Set();
  socket.on('data', (data) => {
    received = Buffer.concat([received, data]);
    for (const waiter of waiters) waiter();
  });
  const client = {
    send: (bytes) => socket.write(bytes),
    received: () => received,
    close: () => socket.destroy(),
    // Until what it read holds these bytes.
    until: (bytes) => new Promise((resolve, reject) => {
      const check = () => {
        if (!received.includes(bytes)) return;
        waiters.delete(check);
        clearTimeout(timer);
        resolve();
      };
      const timer = setTimeout(() => {
        waiters.delete(check);
        reject(new Error(`the line client never read ${JSON.stringify(bytes.toString())}`));
      }, Patience);
      waiters.add(check);
      check();
    }),
  };
  return client;
}

// The line client is in the room once a page has its text: the relay reads
// only from its members.
async function joinedLineClient(...pages) {
  const client = await lineClient();
  const hello = `the line client is here ${Math.random().toString(36).slice(2)}`;
  client.send(`${hello}\n`);
  for (const page of pages) await untilShown(page, hello);
  return { client, hello };
}

describe('the chat page', () => {
  test('two pages and a line client chat, each seeing the others in order and itself as its own', async () => {
    const alice = await openPage();
    const bob = await openPage();
    const { client, hello } = await joinedLineClient(alice, bob);

    await sendFrom(alice, 'hello from alice');
    await untilShown(bob, 'hello from alice');
    await client.until(Buffer.from('hello from alice\n'));
    await sendFrom(bob, 'and hello from bob, ünïcödé ✓');
    await untilShown(alice, 'and hello from bob, ünïcödé ✓');
    await client.until(Buffer.from('and hello from bob, ünïcödé ✓\n'));

    assert.deepEqual((await shownTexts(alice)).map(({ text, mine }) => [text, mine]), [
      [hello, false], ['hello from alice', true], ['and hello from bob, ünïcödé ✓', false]]);
    assert.deepEqual((await shownTexts(bob)).map(({ text, mine }) => [text, mine]), [
      [hello, false], ['hello from alice', false], ['and hello from bob, ünïcödé ✓', true]]);
    assert.equal(client.received().toString(), 'hello from alice\nand hello from bob, ünïcödé ✓\n');
    // The box is empty again, ready for the next text.
    assert.equal(await alice.$eval('#text', (box) => box.value), '');
    noProblems(alice, bob);
    client.close();
    await Promise.all([alice.close(), bob.close()]);
  });

  test('bytes that are not UTF-8, controls and markup show as text', async () => {
    const page = await openPage();
    const { client } = await joinedLineClient(page);
    const cases = [
      { bytes: Buffer.from('caf\xc3\xa9 \xff\xfe\xc3 end\n', 'latin1'), text: 'café \ufffd\ufffd\ufffd end', marks: [] },
      { bytes: Buffer.from('bell\x07 escape\x1b[31m red\x7f\x00\r\n', 'latin1'), text: 'bellBEL escapeESC[31m redDEL', marks: ['BEL', 'ESC', 'DEL'] },
      { bytes: Buffer.from('line\rfeed\nwithin\ttab \u0085next\n'), text: 'lineCRfeedLFwithin\ttab U+0085next', marks: ['CR', 'LF', 'U+0085'] },
      { bytes: Buffer.from('right\u202eleft\u200b\u2028 \u{1f600}\u200d\n'), text: 'rightU+202EleftU+200BU+2028 \u{1f600}\u200d', marks: ['U+202E', 'U+200B', 'U+2028'] },
      { bytes: Buffer.from('<img src=x onerror=alert(1)><b>bold</b>&amp;\n'), text: '<img src=x onerror=alert(1)><b>bold</b>&amp;', marks: [] },
      { bytes: Buffer.from('\n'), text: '', marks: [] },
    ];
    for (const { bytes } of cases) await lineSays(client, [page], bytes);

    const shown = (await shownTexts(page)).slice(1);
    assert.deepEqual(shown, cases.map(({ text, marks }) => ({ text, mine: false, marks })));
    assert.equal(await page.$$eval('#texts img, #texts b', (found) => found.length), 0);
    noProblems(page);
    client.close();
    await page.close();
  });

  test('the newest text stays in view unless the reader scrolled up', async () => {
    const page = await openPage({ width: 400, height: 500 });
    const { client } = await joinedLineClient(page);
    for (let count = 1; count <= 30; count += 1) await lineSays(client, [page], `text ${count}\n`);
    const atEnd = () => page.$eval('#log', (log) => log.scrollHeight - log.scrollTop - log.clientHeight < 2);
    assert.ok(await atEnd());

    await page.$eval('#log', (log) => { log.scrollTop = 0; });
    await lineSays(client, [page], 'text 31\n');
    await page.waitForSelector('#newer:not([hidden])');
    assert.equal(await page.$eval('#log', (log) => log.scrollTop), 0);
    await page.click('#newer');
    assert.ok(await atEnd());
    assert.ok(await page.$eval('#newer', (button) => button.hidden));
    noProblems(page);
    client.close();
    await page.close();
  });

  test('a page that loses the server says it reconnects, comes back with it and chats again', async () => {
    const page = await openPage({ width: 320, height: 600 });
    await relay.stop();
    try {
      await untilState(page, 'waiting');
      assert.match(await page.$eval('#status', (status) => status.textContent), /^Reconnecting in \d+ s$/);
      assert.ok(await page.$eval('#send', (button) => button.disabled));
      assert.ok(await page.$eval('#retry', (button) => !button.hidden));
      await assertFits(page, 320);
      await screenshotTo(options.out, 'chat-page-reconnecting-320.png', page);
    } finally {
      await relay.start();
    }
    await untilState(page, 'connected');
    const { client } = await joinedLineClient(page);
    await sendFrom(page, 'back again');
    await client.until(Buffer.from('back again\n'));
    noProblems(page);
    client.close();
    await page.close();
  });

  test('the page fits a phone\'s width', async () => {
    for (const width of [320, 360]) {
      const page = await openPage({ width, height: 640 });
      const { client } = await joinedLineClient(page);
      await lineSays(client, [page], `${'x'.repeat(300)}\n`);
      await lineSays(client, [page], 'https://relay.quorvel.test/a/long/path/that/never/breaks/by/itself/at/all\n');
      await sendFrom(page, 'a text of my own, long enough to need a second line on a phone');

      await assertFits(page, width);
      await screenshotTo(options.out, `chat-page-${width}.png`, page);
      noProblems(page);
      client.close();
      await page.close();
    }
  });

  test('screenshots for docs/', { skip: !options.docs }, async () => {
    await mkdir(options.docs, { recursive: true });
    const shots = [
      { file: 'chat-page.png', width: 1000, height: 640, scheme: 'light', scale: 1 },
      { file: 'chat-page-phone.png', width: 360, height: 700, scheme: 'dark', scale: 2 },
    ];
    for (const { file, ...look } of shots) {
      const mine = await openPage(look);
      const other = await openPage();
      const client = await lineClient();
      const lines = [
        [client, 'morning all, is the build green again?'],
        [other, 'Yes: the Windows one too, since the fix to the watch'],
        [mine, 'Great, thanks! I will try the page from my phone'],
        [client, 'ncat here: \x1b[1mno escapes\x1b[0m get through, bad bytes neither: \xff\xfe'],
        [other, '<b>markup</b> stays text as well 👍'],
        [mine, 'Looks good'],
      ];
      for (const [from, text] of lines) {
        if (from === client) await lineSays(client, [mine, other], Buffer.from(`${text}\n`, 'latin1'));
        else await sendFrom(from, text);
        await untilShown(mine, text.replace(/\x1b/g, 'ESC').replace(/[\xfe\xff]/g, '\ufffd'));
      }
      await mine.screenshot({ path: path.join(options.docs, file) });
      client.close();
      await Promise.all([mine.close(), other.close()]);
    }
  });
});
