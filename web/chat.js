'use strict';
// The room over one WebSocket: every binary message is one text of someone
// else's, as raw bytes; what this page sends goes to everyone else, and the
// relay never sends it back, so the page shows its own texts itself.
(() => {
  const status = document.getElementById('status');
  const retry = document.getElementById('retry');
  const log = document.getElementById('log');
  const texts = document.getElementById('texts');
  const newer = document.getElementById('newer');
  const compose = document.getElementById('compose');
  const input = document.getElementById('text');
  const send = document.getElementById('send');

  const address = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/';
  // Not fatal: bytes that are not UTF-8 show as U+FFFD. A BOM is kept, to be
  // shown as a mark.
  const decoder = new TextDecoder('utf-8', { ignoreBOM: true });
  const encoder = new TextEncoder();
  const shortestWait = 1000;
  const longestWait = 30000;
  const mostTexts = 1000;
  const clock = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });

  let socket = null;
  let everOpened = false;
  let failures = 0;
  let retryTimer = 0;
  let countdown = 0;

  // What would be invisible or change how the rest is read: C0 controls but
  // TAB, DEL, C1 controls, direction marks, embeddings, overrides and
  // isolates, the line and paragraph separators, interlinear annotations,
  // zero-width spaces and the BOM. Joiners and variation selectors stay, as
  // emoji and many scripts need them.
  const hidden = /[\0-\x08\n-\x1f\x7f-\x9f\u061c\u200b\u200e\u200f\u2028-\u202e\u2060-\u2064\u2066-\u2069\ufeff\ufff9-\ufffb]/u;

  // The ASCII names of C0 controls and DEL: unlike Unicode's Control
  // Pictures, every font has their letters.
  const controlNames = ('NUL SOH STX ETX EOT ENQ ACK BEL BS HT LF VT FF CR SO SI ' +
    'DLE DC1 DC2 DC3 DC4 NAK SYN ETB CAN EM SUB ESC FS GS RS US').split(' ');

  // A hidden character's mark: its ASCII name (ESC) where it has one, else
  // its code point (U+202E).
  function markOf(code) {
    if (code < 0x20) return controlNames[code];
    if (code === 0x7f) return 'DEL';
    return codePoint(code);
  }

  function codePoint(code) {
    return 'U+' + code.toString(16).toUpperCase().padStart(4, '0');
  }

  // A final LF or CR LF ends the text and is not shown, as on the console.
  function withoutLineEnd(bytes) {
    let end = bytes.length;
    if (end > 0 && bytes[end - 1] === 0x0a) {
      end -= 1;
      if (end > 0 && bytes[end - 1] === 0x0d) end -= 1;
    }
    return bytes.subarray(0, end);
  }

  // Fills element with the text as text nodes and marks: nothing of it is
  // ever read as HTML.
  function fillShown(element, bytes) {
    let plain = '';
    for (const character of decoder.decode(withoutLineEnd(bytes))) {
      if (!hidden.test(character)) {
        plain += character;
        continue;
      }
      const code = character.codePointAt(0);
      const mark = document.createElement('span');
      mark.className = 'mark';
      mark.textContent = markOf(code);
      mark.title = codePoint(code);
      if (plain !== '') element.append(plain);
      element.append(mark);
      plain = '';
    }
    if (plain !== '') element.append(plain);
  }

  function nearEnd() {
    return log.scrollHeight - log.scrollTop - log.clientHeight < 48;
  }

  function showEnd() {
    log.scrollTop = log.scrollHeight;
    newer.hidden = true;
  }

  // The newest text stays in view, unless the reader has scrolled up to
  // read older ones: then a button says there are newer ones.
  function addItem(item, followAnyway) {
    const follow = followAnyway || nearEnd();
    texts.append(item);
    while (texts.childElementCount > mostTexts) texts.firstElementChild.remove();
    if (follow) showEnd();
    else newer.hidden = false;
  }

  function showText(bytes, mine) {
    const item = document.createElement('li');
    item.className = mine ? 'text mine' : 'text theirs';
    const body = document.createElement('p');
    body.className = 'body';
    body.dir = 'auto';
    fillShown(body, bytes);
    const meta = document.createElement('p');
    meta.className = 'meta';
    const time = clock.format(new Date());
    meta.textContent = mine ? 'You · ' + time : time;
    item.append(body, meta);
    addItem(item, mine);
  }

  function showNote(words) {
    const item = document.createElement('li');
    item.className = 'note';
    item.textContent = words;
    addItem(item, false);
  }

  // The state is the body's, for the style: connecting, connected, waiting.
  function setStatus(state, words) {
    document.body.dataset.state = state;
    // Only a change, so that a screen reader hears each second once.
    if (status.textContent !== words) status.textContent = words;
    retry.hidden = state !== 'waiting';
    send.disabled = state !== 'connected';
  }

  function bytesOf(data) {
    return typeof data === 'string' ? encoder.encode(data) : new Uint8Array(data);
  }

  function connect() {
    clearTimeout(retryTimer);
    clearInterval(countdown);
    setStatus('connecting', everOpened || failures > 0 ? 'Reconnecting…' : 'Connecting…');
    let opened = false;
    let current;
    try {
      current = new WebSocket(address, ['binary']);
    } catch (error) {
      // Not a page served by the relay (opened from a file, say).
      waitToConnect();
      return;
    }
    current.binaryType = 'arraybuffer';
    current.onopen = () => {
      opened = true;
      failures = 0;
      setStatus('connected', 'Connected');
      showNote(everOpened ? 'Back in the room' : 'Joined the room: new texts show here');
      everOpened = true;
    };
    current.onmessage = (event) => showText(bytesOf(event.data), false);
    current.onclose = () => {
      if (socket !== current) return;
      if (opened) showNote('Connection lost: texts sent until it is back will not show');
      waitToConnect();
    };
    socket = current;
  }

  // Back-off: 1 s doubling to 30 s, each wait between 3/4 and 5/4 of that
  // (30 s at most) so that browsers which lost the same server do not all
  // come back at once.
  function waitToConnect() {
    const jitter = 0.75 + Math.random() / 2;
    const wait = Math.min(longestWait, shortestWait * 2 ** failures * jitter);
    failures = Math.min(failures + 1, 16);
    const due = Date.now() + wait;
    const tell = () => {
      const seconds = Math.max(1, Math.ceil((due - Date.now()) / 1000));
      setStatus('waiting', 'Reconnecting in ' + seconds + ' s');
    };
    tell();
    countdown = setInterval(tell, 250);
    retryTimer = setTimeout(connect, wait);
  }

  function connectNow() {
    if (document.body.dataset.state === 'waiting') connect();
  }

  compose.addEventListener('submit', (event) => {
    event.preventDefault();
    if (input.value === '' || !socket || socket.readyState !== WebSocket.OPEN) return;
    // A newline ends the text, as line clients such as ncat send theirs and
    // expect others' to end. Longer than a piece is fine: the relay cuts it.
    const bytes = encoder.encode(input.value + '\n');
    socket.send(bytes);
    showText(bytes, true);
    input.value = '';
    input.focus();
  });
  log.addEventListener('scroll', () => {
    if (nearEnd()) newer.hidden = true;
  });
  newer.addEventListener('click', showEnd);
  retry.addEventListener('click', connectNow);
  window.addEventListener('online', connectNow);

  connect();
})();
