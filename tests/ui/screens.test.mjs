// Screenshots of every screen in the light and the dark theme, for a person to look at; the
// folder is printed. Also checks that no screen throws or reaches for the network.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { busyState, LEGAL } from './fixtures.mjs';
import { launch, open, tab } from './harness.mjs';

const dir = process.env.PYLON_SHOT_DIR || path.join(os.tmpdir(), 'pylon-ui-shots');
mkdirSync(dir, { recursive: true });

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); console.log('screenshots in ' + dir); });

for (const theme of ['light', 'dark']) {
  test(`every screen in the ${theme} theme`, async () => {
    const state = busyState({ settings: { ...busyState().settings, appearance: theme },
      update: { available: true, latest: '4.21.0', notes: 'Faster folder listings.', url: 'https://orvella.example/dl', source: 'mac' },
      pending: [{ id: 'p1', name: 'Office iMac', confirm: '731 905' }] });
    const page = await open(browser, { state, legal: LEGAL, detail: { kind: 'text', origin: 'Studio', text: state.junk[0].preview } });
    const shot = (name) => page.screenshot({ path: path.join(dir, `${theme}-${name}.png`) });
    // Live samples so the charts and sparklines have something to draw.
    await page.evaluate(() => {
      for (let k = 0; k < 90; k++) {
        const wave = (Math.sin(k / 6) + 1) * 300000 + (k % 17 === 0 ? 900000 : 0);
        window.ovChart.buffers.all.push({ t: Date.now() - (90 - k) * 1000, i: wave, o: wave / 8 });
      }
      window.ovLive({ activity: { rateIn: 524288, rateOut: 20480, totalIn: 734003200, totalOut: 52428800 }, devRates: null, beat: 'last handshake 3s ago' });
    });
    for (const name of ['home', 'folders', 'devices', 'activity', 'junk', 'settings', 'help']) {
      await tab(page, name);
      if (name === 'activity') {
        await page.click('#act-range button[data-range="300"]');
        const r = await page.$eval('#chart-rate', (c) => { const b = c.getBoundingClientRect(); return { x: b.x + b.width * 0.6, y: b.y + 60 }; });
        await page.mouse.move(r.x, r.y);
      }
      await shot(name);
    }
    await tab(page, 'junk');
    await page.dblclick('.scrap[data-id="j1"] .scrap-body');
    await page.waitForSelector('#preview:not([hidden])');
    await shot('preview');
    await page.keyboard.press('Escape');
    await page.evaluate(() => window.ovShowAbout());
    await shot('about');
    await page.keyboard.press('Escape');
    await page.evaluate(() => window.ovShowLegal());
    await page.waitForSelector('.lg-row');
    await shot('legal');
    await page.click('.lg-row [data-lg-read="0"]');
    await page.waitForSelector('.lg-body h2');
    await shot('legal-reader');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    await page.evaluate(() => {
      window.ovTransfer({ peer: 'x', name: 'render-final.mov', dir: 'receive', sent: 41943040, total: 104857600, done: false, ok: false });
      window.ovToast('Code copied — enter it on your Mac');
      document.getElementById('power-menu').hidden = false;
    });
    await tab(page, 'home');
    await page.evaluate(() => { document.getElementById('power-menu').hidden = false; });
    await shot('home-overlays');
    assert.deepEqual(page.errors, []);
    assert.deepEqual(page.requests, []);
    await page.context().close();

    const gate = await open(browser, { state, legal: { ...LEGAL, accepted: false, reason: 'changed', appVersion: '4.20.57', appearance: theme,
      docs: LEGAL.docs.map((d, k) => (k === 0 ? { ...d, changed: true, previous: '3.0.0' } : d)) } }, { file: 'legal.html' });
    await gate.waitForFunction(() => !document.getElementById('gate-agree').disabled);
    assert.equal(await gate.$eval('#gate-title', (e) => e.textContent), 'We\'ve updated our terms');
    await gate.screenshot({ path: path.join(dir, `${theme}-gate.png`) });
    assert.deepEqual(gate.errors, []);
    assert.deepEqual(gate.requests, []);
    await gate.context().close();
  });
}
