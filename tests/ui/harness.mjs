// Opens the assembled page (written by the page-dump tool into $PYLON_PAGE_DIR) in headless
// Chromium with the fake bindings installed. Every request other than the page file itself
// is refused and recorded: the page must make none.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

const here = path.dirname(new URL(import.meta.url).pathname);
const fakeSource = readFileSync(path.join(here, 'fake_bindings.js'), 'utf8');

export const pageDir = process.env.PYLON_PAGE_DIR;
if (!pageDir) throw new Error('PYLON_PAGE_DIR must name the folder that page-dump wrote');

export function launch() {
  return chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] });
}

// Opens main.html (or `file`) with `init` = {state, history, detail, legal} for the fake.
// `splash: true` keeps the splash; otherwise it is taken away at once so clicks reach the page.
// `script` is more code to run before the page's own.
export async function open(browser, init, { file = 'main.html', width = 880, height = 760, scheme = 'light', splash = false, script = '' } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme: scheme });
  const page = await context.newPage();
  page.requests = [];
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith('file:') && url.endsWith('/' + file)) return route.continue();
    page.requests.push(url);
    return route.abort();
  });
  await page.addInitScript(`(${fakeSource})(${JSON.stringify(init)});\n${script}`);
  await page.goto('file://' + path.join(pageDir, file));
  if (!splash && file === 'main.html') {
    await page.waitForFunction(() => window.__fake.count('goGetState') === 1);
    await page.evaluate(() => { document.getElementById('splash').hidden = true; });
  }
  return page;
}

export const calls = (page, name) => page.evaluate((n) => window.__fake.calls.filter((c) => c.name === n).map((c) => c.args), name);
export const push = (page, state) => page.evaluate((s) => window.ovOnState(s), state);
export const setFake = (page, key, value) => page.evaluate(([k, v]) => { window.__fake[k] = v; }, [key, value]);
export const tab = (page, name) => page.click(`#tabs button[data-tab="${name}"]`);
