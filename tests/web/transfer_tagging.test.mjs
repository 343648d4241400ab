// The logic behind the inbox badge, the word cloud and the peer address: the
// token never stays in an address, word sizes follow the counts, a keyword is
// added once, and the poller asks one request at a time and goes on after a failure.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { addressWithToken, parsePeerAddress } from '../../static/peer_address.js';
import { startPolling } from '../../static/poller.js';
import { addKeyword, LARGEST_REM, SMALLEST_REM, wordSizes } from '../../static/word_cloud.js';

test('a peer address loses its token, keeps its other parts, and bad ones are refused', () => {
  const cases = [
    ['http://nas:8776/?token=ab%2Bc', { base: 'http://nas:8776/', token: 'ab+c' }],
    ['  https://NAS.local:8776/base/?x=1&token=t0&y=2#frag ', { base: 'https://nas.local:8776/base/?x=1&y=2', token: 't0' }],
    ['http://10.0.0.5:8776', { base: 'http://10.0.0.5:8776/', token: '' }],
    ['nas:8776/?token=x', null], ['ftp://nas/', null], ['javascript:alert(1)//', null], ['http://', null],
    ['http://user:pw@nas/', null], ['', null], [`http://nas/?q=${'a'.repeat(2000)}`, null],
  ];
  for (const [text, expected] of cases) assert.deepEqual(parsePeerAddress(text), expected, text);
});

test('the token goes back into the address only for the sending routes, encoded', () => {
  assert.equal(addressWithToken('http://nas:8776/?x=1', 'a b&c'), 'http://nas:8776/?x=1&token=a+b%26c');
  assert.equal(addressWithToken('http://nas:8776/', ''), 'http://nas:8776/');
  assert.deepEqual(parsePeerAddress(addressWithToken('http://nas:8776/', 'a b&c')),
    { base: 'http://nas:8776/', token: 'a b&c' });
});

test('word sizes grow with the counts between the smallest and the largest size', () => {
  const sized = wordSizes([{ word: 'nut', count: 100 }, { word: 'box', count: 25 }, { word: 'clip', count: 4 }]);
  assert.deepEqual(sized.map((w) => w.word), ['nut', 'box', 'clip']);
  assert.equal(sized[0].size, LARGEST_REM);
  assert.equal(sized[2].size, SMALLEST_REM);
  // sqrt scale: 25 lies 3/8 of the way from 4 to 100
  assert.equal(sized[1].size, Number((SMALLEST_REM + (3 / 8) * (LARGEST_REM - SMALLEST_REM)).toFixed(2)));
  assert.deepEqual(wordSizes([{ word: 'a', count: 7 }, { word: 'b', count: 7 }]).map((w) => w.size),
    [1.63, 1.63]);
  assert.deepEqual(wordSizes([]), []);
});

test('a word joins the keywords once, whatever its case', () => {
  assert.equal(addKeyword('nut, bolt,', 'Washer'), 'nut,bolt,Washer');
  assert.equal(addKeyword('', 'nut'), 'nut');
  assert.equal(addKeyword('nut,Bolt', 'bolt'), null);
  assert.equal(addKeyword('nut', '  '), null);
});

function fakeTimers() {
  const timers = { next: null, delay: null, cleared: 0 };
  timers.setTimeout = (fn, delay) => { timers.next = fn; timers.delay = delay; return 1; };
  timers.clearTimeout = () => { timers.cleared += 1; };
  return timers;
}

test('the poller shows each answer, keeps the last one on failure and asks again', async () => {
  const timers = fakeTimers();
  const answers = [[{ id: 1 }], new Error('down'), []];
  const shown = [];
  let asked = 0;
  const poll = startPolling(async () => {
    const answer = answers[asked++];
    if (answer instanceof Error) throw answer;
    return answer;
  }, (value) => shown.push(value.length), { interval: 10000, timers });
  await poll.refresh();
  assert.deepEqual([asked, shown, timers.delay], [1, [1], 10000]);
  await timers.next();
  assert.deepEqual([asked, shown], [2, [1]]);
  await timers.next();
  assert.deepEqual([asked, shown], [3, [1, 0]]);
  poll.stop();
  const before = timers.next;
  await poll.refresh();
  assert.equal(timers.next, before, 'a stopped poller plans nothing');
});

test('a refresh while a request runs waits for it instead of asking twice', async () => {
  const timers = fakeTimers();
  let release;
  let asked = 0;
  const poll = startPolling(() => { asked += 1; return new Promise((resolve) => { release = resolve; }); },
    () => {}, { interval: 10000, timers });
  const second = poll.refresh();
  release([]);
  await second;
  assert.equal(asked, 1);
  poll.stop();
});
