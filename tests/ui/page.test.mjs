// The window's page against a fake binding layer: the behaviours a user leans on and the
// edge cases a re-render or a timer could break.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { baseState, busyState, device, LAPTOP, LEGAL, STUDIO } from './fixtures.mjs';
import { calls, launch, open, push, setFake, tab } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const text = (page, sel) => page.$eval(sel, (e) => e.textContent.trim());
const visible = (page, sel) => page.$eval(sel, (e) => e.checkVisibility());

describe('start-up', () => {
  test('the splash shows the version and leaves after the first state, and nothing is fetched', async () => {
    // Notes when the splash starts to fade, measured from the start of the document.
    const script = `document.addEventListener('DOMContentLoaded', () => {
      new MutationObserver(() => { window.__fadeAt = window.__fadeAt || performance.now(); })
        .observe(document.getElementById('splash'), { attributes: true, attributeFilter: ['class'] });
    });`;
    const page = await open(browser, { state: baseState(), legal: LEGAL }, { splash: true, script });
    assert.match(await text(page, '#splash'), /Starting up…/);
    await page.waitForFunction(() => document.getElementById('splash-version').textContent === 'Version 4.20.57');
    await page.waitForFunction(() => document.getElementById('splash').hidden, null, { timeout: 5000 });
    const fadeAt = await page.evaluate(() => window.__fadeAt);
    assert.ok(fadeAt >= 1400 && fadeAt < 6000, 'faded at ' + fadeAt);
    assert.deepEqual(await calls(page, 'goGetState'), [[]]);
    assert.deepEqual(page.requests, []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('connect a device', () => {
  test('the code is cleaned, grouped and hinted, and the caret keeps its place', async () => {
    const page = await open(browser, { state: baseState(), legal: LEGAL });
    await tab(page, 'devices');
    const input = '#code-input';
    const cases = [
      { typed: 'ab', value: 'AB', hint: '10 more characters to go.', caret: 2 },
      { typed: 'abcd', value: 'ABCD', hint: '8 more characters to go.', caret: 4 },
      { typed: 'abcde', value: 'ABCD-E', hint: '7 more characters to go.', caret: 6 },
      { typed: 'k7qp m2xd-9rt', value: 'K7QP-M2XD-9RT', hint: '1 more character to go.', caret: 13 },
      { typed: 'k7qp-m2xd-9rta-zz', value: 'K7QP-M2XD-9RTA', hint: 'Ready to connect.', caret: 14 },
      { typed: '', value: '', hint: '', caret: 0 },
    ];
    for (const c of cases) {
      await page.fill(input, '');
      if (c.typed) await page.type(input, c.typed);
      assert.equal(await page.inputValue(input), c.value, c.typed);
      assert.equal(await text(page, '#code-hint'), c.hint, c.typed);
      assert.equal(await page.$eval(input, (e) => e.selectionStart), c.caret, c.typed);
    }
    // Typing in the middle: the caret stays after the same significant characters and
    // skips the hyphen the regrouping put in front of it.
    await page.fill(input, '');
    await page.type(input, 'abcdefgh');
    await page.$eval(input, (e) => e.setSelectionRange(4, 4));
    await page.keyboard.type('y');
    assert.equal(await page.inputValue(input), 'ABCD-YEFG-H');
    assert.equal(await page.$eval(input, (e) => e.selectionStart), 6);
    // Pasting mixed text keeps only letters and digits.
    await page.fill(input, '');
    await page.$eval(input, (e) => e.focus());
    await page.keyboard.insertText('code: k7-qp/m2 xd');
    assert.equal(await page.inputValue(input), 'CODE-K7QP-M2XD');
    // Enter with too few characters explains the format instead of connecting.
    await page.fill(input, '');
    await page.type(input, 'abc');
    assert.equal(await page.$eval('#connect-btn', (b) => b.disabled), true);
    await page.press(input, 'Enter');
    assert.equal(await text(page, '#code-hint'), 'Enter the full 12-character code shown on your Mac (XXXX-XXXX-XXXX).');
    assert.deepEqual(await calls(page, 'goConnectByCode'), []);
    await page.context().close();
  });

  test('a state pushed while typing keeps the code, and Connect sends all of it', async () => {
    const page = await open(browser, { state: baseState(), legal: LEGAL });
    await tab(page, 'devices');
    await page.type('#code-input', 'k7qpm2xd');
    const pairing = baseState({ status: { ...baseState().status, pairingOpen: true, word: 'Waiting' } });
    await push(page, pairing);
    assert.equal(await text(page, '#status-pill'), 'Not paired yet', 'no re-render while typing');
    await page.type('#code-input', '9rta');
    assert.equal(await page.inputValue('#code-input'), 'K7QP-M2XD-9RTA');
    // A push after the field lost focus renders, and still keeps the typed code.
    await page.$eval('#code-input', (e) => e.blur());
    await push(page, pairing);
    assert.equal(await text(page, '#status-pill'), 'Waiting');
    assert.equal(await page.inputValue('#code-input'), 'K7QP-M2XD-9RTA');
    await setFake(page, 'hold', { goConnectByCode: true });
    await page.click('#connect-btn');
    assert.deepEqual(await calls(page, 'goConnectByCode'), [['K7QP-M2XD-9RTA']]);
    assert.equal(await text(page, '#connect-btn'), 'Connecting…');
    assert.equal(await text(page, '#code-hint'), 'Connecting… this can take up to a minute.');
    await page.context().close();
  });

  test('a rejected call shows its text, and the job state drives the button afterwards', async () => {
    const page = await open(browser, { state: baseState(), legal: LEGAL });
    await tab(page, 'devices');
    await setFake(page, 'fail', { goConnectByCode: 'No device answered that code.' });
    await page.type('#code-input', 'k7qpm2xd9rta');
    await page.press('#code-input', 'Enter');
    await page.waitForFunction(() => document.getElementById('code-hint').textContent === 'No device answered that code.');
    assert.equal(await page.$eval('#connect-btn', (b) => b.disabled), false);
    await page.$eval('#code-input', (e) => e.blur());
    await push(page, baseState({ connect: { busy: true } }));
    assert.equal(await text(page, '#connect-btn'), 'Connecting…');
    assert.equal(await page.$eval('#connect-btn', (b) => b.disabled), true);
    await push(page, baseState({ connect: { busy: false, error: 'The code has expired.' } }));
    assert.equal(await text(page, '#connect-error'), 'The code has expired.');
    assert.equal(await text(page, '#connect-btn'), 'Connect');
    await page.context().close();
  });
});

describe('status strip and cards', () => {
  test('the clipboard pill follows clipState, falling back to clipPaused, and hides with no devices', async () => {
    const page = await open(browser, { state: baseState(), legal: LEGAL });
    assert.equal(await visible(page, '#clip-pill'), false);
    await tab(page, 'devices');
    assert.match(await text(page, '#device-list'), /No paired devices yet/);
    assert.equal(await visible(page, '#code-input'), true);
    const devices = [device(STUDIO, 'Studio')];
    const cases = [
      { over: { clipState: undefined, clipPaused: true }, want: 'Clipboard sharing paused', on: false },
      { over: { clipState: undefined, clipPaused: false }, want: 'Clipboard sharing on', on: true },
      { over: { clipState: 'off', clipPaused: false }, want: 'Clipboard sharing off', on: false },
      { over: { clipState: 'paused', clipPaused: true }, want: 'Clipboard sharing paused', on: false },
    ];
    for (const c of cases) {
      const s = baseState({ devices, ...c.over });
      if (c.over.clipState === undefined) delete s.clipState;
      await push(page, s);
      assert.equal(await text(page, '#clip-pill'), c.want);
      assert.equal(await page.$eval('#clip-pill', (e) => e.classList.contains('ok')), c.on);
    }
    await page.click('#clip-pill');
    assert.deepEqual(await calls(page, 'goSetClipOn'), [[true]]);
    await page.context().close();
  });

  test('while the window is hidden pushes are kept, not drawn, and the screen is drawn when it shows', async () => {
    const page = await open(browser, { state: baseState(), legal: LEGAL });
    const setHidden = (hidden) => page.evaluate((h) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
    await setHidden(true);
    await push(page, baseState({ devices: [device(STUDIO, 'Studio')] }));
    assert.equal(await visible(page, '#clip-pill'), false);
    await setHidden(false);
    assert.equal(await visible(page, '#clip-pill'), true);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('pending pairings show on Home and Devices, and confirming calls with the device ID', async () => {
    const pending = [{ id: LAPTOP, name: 'Travel MacBook', confirm: '731 905' }];
    const page = await open(browser, { state: baseState({ pending }), legal: LEGAL });
    for (const screen of ['#screen-home', '#device-list']) {
      const cards = await page.$$eval(screen + ' .pending', (els) => els.map((e) => e.textContent));
      assert.equal(cards.length, 1, screen);
      assert.match(cards[0], /Travel MacBook/);
      assert.match(cards[0], /731 905/);
    }
    await page.click('#screen-home .pending button[data-act="confirm-pair"]');
    assert.deepEqual(await calls(page, 'goConfirmPair'), [[LAPTOP]]);
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Device confirmed');
    await page.context().close();
  });
});

describe('keyboard', () => {
  test('Escape closes the legal window, then the power menu, the preview, About, and then hides', async () => {
    const page = await open(browser, { state: busyState(), legal: LEGAL });
    await tab(page, 'junk');
    await page.dblclick('.scrap[data-id="j1"]');
    await page.waitForFunction(() => !document.getElementById('preview').hidden);
    await page.evaluate(() => { window.ovShowAbout(); document.getElementById('power-menu').hidden = false; window.ovShowLegal(); });
    await page.waitForSelector('.lg-overlay');
    const shown = () => page.evaluate(() => ({
      legal: document.querySelectorAll('.lg-overlay').length,
      power: !document.getElementById('power-menu').hidden,
      preview: !document.getElementById('preview').hidden,
      about: !document.getElementById('about').hidden,
    }));
    const steps = [
      { legal: 0, power: true, preview: true, about: true },
      { legal: 0, power: false, preview: true, about: true },
      { legal: 0, power: false, preview: false, about: true },
      { legal: 0, power: false, preview: false, about: false },
    ];
    for (const want of steps) {
      await page.keyboard.press('Escape');
      assert.deepEqual(await shown(), want);
      assert.deepEqual(await calls(page, 'goHide'), []);
    }
    await page.keyboard.press('Escape');
    assert.deepEqual(await calls(page, 'goHide'), [[]]);
    // Control with a digit switches tabs in order.
    await page.keyboard.press('Control+4');
    assert.equal(await page.$eval('#screen-activity', (e) => e.classList.contains('active')), true);
    await page.context().close();
  });
});

describe('junk yard', () => {
  test('a click copies after a pause, a double-click only previews, a right-click deletes', async () => {
    const page = await open(browser, { state: busyState(), legal: LEGAL });
    await tab(page, 'junk');
    await page.$eval('.scrap[data-id="j1"]', (e) => e.addEventListener('click', () => { window.__clickAt = performance.now(); }));
    await page.click('.scrap[data-id="j1"] .scrap-body');
    await page.waitForFunction(() => window.__fake.count('goJunkCopy') === 1);
    assert.deepEqual(await calls(page, 'goJunkCopy'), [['j1']]);
    const waited = await page.evaluate(() => window.__fake.calls.find((c) => c.name === 'goJunkCopy').at - window.__clickAt);
    assert.ok(waited >= 215, 'copied ' + waited + ' ms after the click, inside the double-click window');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Copied — paste it anywhere');

    await page.dblclick('.scrap[data-id="j4"] .scrap-body');
    await page.waitForFunction(() => !document.getElementById('preview').hidden);
    assert.deepEqual(await calls(page, 'goJunkDetail'), [['j4']]);
    await page.waitForTimeout(300);
    assert.equal((await calls(page, 'goJunkCopy')).length, 1, 'the double-click copied nothing');
    await page.keyboard.press('Escape');

    await page.click('.scrap[data-id="j3"] .scrap-body', { button: 'right' });
    assert.deepEqual(await calls(page, 'goJunkDelete'), [['j3']]);
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Deleted');
    await page.context().close();
  });
});

describe('activity', () => {
  test('downsampling keeps the largest value of each bucket: 600 samples on 300 px are 100 points', async () => {
    const page = await open(browser, { state: busyState(), legal: LEGAL });
    await tab(page, 'activity');
    const got = await page.evaluate(() => {
      const t0 = Date.now() - 600000;
      for (let k = 0; k < 600; k++) {
        // One spike per bucket of six, at a different position each time.
        const spike = k % 6 === Math.floor(k / 6) % 6;
        window.ovChart.buffers.all.push({ t: t0 + k * 1000, i: spike ? 5000 + k : 10, o: spike ? 0 : 7 });
      }
      document.querySelector('#act-range button[data-range="0"]').click();
      const c = document.getElementById('chart-rate');
      c.style.width = (300 + 62 + 12) + 'px';
      window.dispatchEvent(new Event('resize'));
      const pts = window.ovChart.downsample(window.ovChart.buffers.all, 100);
      return { drawn: c.dataset.points, pts };
    });
    assert.equal(got.drawn, '100');
    assert.equal(got.pts.length, 100);
    got.pts.forEach((p, b) => {
      assert.equal(p.i, 5000 + b * 6 + (b % 6), 'bucket ' + b);
      assert.equal(p.o, 7);
    });
    await page.context().close();
  });

  test('zoom stops at 4 % of the window with two samples at least, and never zooms out past all', async () => {
    const page = await open(browser, { state: busyState(), legal: LEGAL });
    await tab(page, 'activity');
    await page.evaluate(() => {
      const t0 = Date.now() - 30000;
      for (let k = 0; k < 30; k++) window.ovChart.buffers.all.push({ t: t0 + k * 1000, i: k * 100, o: 50 });
    });
    // Wheel steps and drags as the browser delivers them, dispatched in the page so the
    // many steps cost one round trip each.
    const wheel = (steps, deltaY) => page.evaluate(([n, dy]) => {
      const c = document.getElementById('chart-rate');
      const r = c.getBoundingClientRect();
      for (let k = 0; k < n; k++) {
        c.dispatchEvent(new WheelEvent('wheel', { deltaY: dy, clientX: r.x + r.width / 2, clientY: r.y + 50, bubbles: true, cancelable: true }));
      }
    }, [steps, deltaY]);
    const drag = (times, dx) => page.evaluate(([n, d]) => {
      const c = document.getElementById('chart-rate');
      const r = c.getBoundingClientRect();
      const x = r.x + r.width / 2;
      for (let k = 0; k < n; k++) {
        c.dispatchEvent(new MouseEvent('mousedown', { clientX: x, clientY: r.y + 50, bubbles: true }));
        window.dispatchEvent(new MouseEvent('mousemove', { clientX: x + d, clientY: r.y + 50 }));
        window.dispatchEvent(new MouseEvent('mouseup', { clientX: x + d, clientY: r.y + 50 }));
      }
    }, [times, dx]);
    const view = () => page.evaluate(() => ({ zoom: window.ovChart.view.zoom, pan: window.ovChart.view.pan }));

    await wheel(40, -100);
    let v = await view();
    assert.ok(Math.abs(1 / v.zoom - 0.04) < 1e-9, 'visible fraction ' + 1 / v.zoom);
    assert.ok(v.pan >= 0 && v.pan <= 0.96);
    const slice = await page.evaluate(([z, p]) => window.ovChart.visibleRange(30, z, p), [v.zoom, v.pan]);
    assert.equal(slice[1] - slice[0], 2);
    // Dragging pans by the distance relative to the plot, and stops at the end.
    await drag(1, -300);
    assert.ok((await view()).pan > v.pan, 'a drag to the left shows later samples');
    await drag(20, -1500);
    assert.ok(Math.abs((await view()).pan - 0.96) < 1e-9, 'pan ' + (await view()).pan);
    await wheel(40, 100);
    v = await page.evaluate(() => ({ zoom: window.ovChart.view.zoom, pan: window.ovChart.view.pan }));
    assert.deepEqual(v, { zoom: 1, pan: 0 });
    await page.context().close();
  });

  test('scope falls back to all devices, null devRates leave device buffers alone, and peerless events count everywhere', async () => {
    const state = busyState();
    const page = await open(browser, { state, legal: LEGAL });
    await tab(page, 'activity');
    await page.evaluate((id) => window.ovLive({ activity: { rateIn: 10, rateOut: 5, totalIn: 1, totalOut: 1 },
      devRates: [{ id, rateIn: 10, rateOut: 5, totalIn: 1, totalOut: 1 }], beat: '' }), STUDIO);
    await page.evaluate(() => window.ovLive({ activity: { rateIn: 1, rateOut: 1, totalIn: 1, totalOut: 1 }, devRates: null, beat: '' }));
    const lens = await page.evaluate((id) => [window.ovChart.buffers.all.length, window.ovChart.buffers[id].length], STUDIO);
    assert.deepEqual(lens, [2, 1]);

    // Only one peerless clipboard event: it counts in a device's items and log.
    const events = [{ time: Math.floor(Date.now() / 1000) - 5, kind: 'received', peer: '', name: '', text: 'Received text', category: 'text' }];
    await push(page, { ...state, events });
    await page.selectOption('#act-scope', LAPTOP);
    assert.equal(await text(page, '#ro-items'), '1 scraps · 0 files');
    assert.match(await text(page, '#log-rows'), /Received text/);

    await push(page, { ...state, events, devices: state.devices.filter((d) => d.id !== LAPTOP) });
    assert.equal(await page.inputValue('#act-scope'), 'all');
    await page.context().close();
  });

  test('a chosen day asks for that local day and scope', async () => {
    const history = [{ t: Math.floor(Date.now() / 1000) - 120, i: 100, o: 10 }, { t: Math.floor(Date.now() / 1000) - 90, i: 300, o: 20 }];
    const page = await open(browser, { state: busyState(), legal: LEGAL, history });
    await tab(page, 'activity');
    const today = await page.$eval('#act-day', (e) => e.max);
    await page.fill('#act-day', today);
    await page.waitForFunction(() => window.__fake.count('goActivityHistory') === 1);
    const [[scope, from, to]] = await calls(page, 'goActivityHistory');
    const [y, m, d] = today.split('-').map(Number);
    assert.deepEqual([scope, from, to], ['all', new Date(y, m - 1, d).getTime() / 1000, new Date(y, m - 1, d, 23, 59, 59).getTime() / 1000]);
    assert.equal(await visible(page, '#act-live'), true);
    assert.equal(await page.$eval('#act-range button', (b) => b.disabled), true);
    await page.click('#act-live');
    assert.equal(await visible(page, '#act-live'), false);
    await page.context().close();
  });
});

describe('formatting', () => {
  test('byte amounts, rates, time left and heartbeat ages at their boundaries', async () => {
    const page = await open(browser, { state: baseState(), legal: LEGAL });
    const got = await page.evaluate(() => {
      const UI = window.ovUI;
      const now = 1_000_000;
      return {
        bytes: [0, 1023, 1024, 10239, 10240, 1048576 * 1.5, 1024 ** 4 * 12].map(UI.fmtBytes),
        rates: [0, 0.5, 1, 2048].map(UI.fmtRate),
        left: [0, now - 1, now + 1, now + 3599, now + 3600, now + 86399, now + 86400 * 3, now + 366 * 86400]
          .map((e) => UI.timeLeft(e, now)),
      };
    });
    assert.deepEqual(got.bytes, ['0 B', '1023 B', '1.0 KB', '10.0 KB', '10 KB', '1.5 MB', '12 TB']);
    assert.deepEqual(got.rates, ['0 B/s', '0 B/s', '1 B/s', '2.0 KB/s']);
    assert.deepEqual(got.left, ['', 'expired', '1 min left', '60 min left', '1 h left', '23 h left', '3 d left', 'kept']);
    await page.context().close();
  });
});

describe('settings and theme', () => {
  test('the wordmark and palette follow the appearance, and auto follows the system', async () => {
    const cases = [
      { appearance: 'light', scheme: 'dark', dark: false },
      { appearance: 'dark', scheme: 'light', dark: true },
      { appearance: 'auto', scheme: 'dark', dark: true },
      { appearance: '', scheme: 'light', dark: false },
    ];
    const page = await open(browser, { state: baseState(), legal: LEGAL });
    for (const c of cases) {
      await page.emulateMedia({ colorScheme: c.scheme });
      await push(page, baseState({ settings: { ...baseState().settings, appearance: c.appearance } }));
      const got = await page.evaluate(() => ({
        theme: document.documentElement.dataset.theme,
        white: getComputedStyle(document.querySelector('.wm-dark')).display !== 'none',
        plain: getComputedStyle(document.querySelector('.wm-light')).display !== 'none',
      }));
      assert.deepEqual(got, { theme: c.appearance || 'auto', white: c.dark, plain: !c.dark }, JSON.stringify(c));
    }
    await page.context().close();
  });

  test('settings are sent whole, and demo mode changes only after the user confirms', async () => {
    const settings = { ...baseState().settings, onTopOff: true, ttlHours: 0, hotkey: 'ctrl+alt+p' };
    const page = await open(browser, { state: baseState({ settings }), legal: LEGAL });
    await tab(page, 'settings');
    assert.equal(await page.inputValue('select[data-set="ttlHours"]'), '24');
    await page.selectOption('select[data-set="keepConnectedMin"]', '120');
    const [[sent]] = await calls(page, 'goSetSettings');
    assert.deepEqual(sent, { ...settings, ttlHours: 24, keepConnectedMin: 120 });

    await page.click('label:has(#set-demo)');
    assert.equal(await page.$eval('#set-demo', (e) => e.checked), false, 'the switch does not move by itself');
    assert.equal(await visible(page, '#confirm'), true);
    await page.click('#confirm-no');
    assert.deepEqual(await calls(page, 'goSetDemoMode'), []);
    await page.click('label:has(#set-demo)');
    await page.click('#confirm-yes');
    assert.deepEqual(await calls(page, 'goSetDemoMode'), [[true]]);
    await page.context().close();
  });
});
