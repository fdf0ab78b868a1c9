// The window's bindings, faked for the page in a plain browser. Installed before the page's
// own scripts (as the window's user script is): each go… function records its call and
// returns a promise that resolves with a JSON value, or rejects with an Error whose message
// is the text, as the web view does. Tests steer it through window.__fake.
(function (init) {
  const fake = {
    calls: [],
    state: init.state,
    history: init.history || [],
    detail: init.detail || { kind: 'text', origin: 'Studio', text: 'hello', preview: 'hello' },
    legal: init.legal,
    fail: {},     // binding name -> error text to reject with
    hold: {},     // binding name -> true: the promise never settles (as goQuit)
    count(name) { return this.calls.filter((c) => c.name === name).length; },
    last(name) { const c = this.calls.filter((x) => x.name === name); return c.length ? c[c.length - 1].args : null; },
  };
  const clone = (v) => JSON.parse(JSON.stringify(v));
  const snapshot = () => clone(fake.state);
  const results = {
    goGetState: snapshot, goRotateCode: snapshot, goTogglePause: snapshot, goOpenPairing: snapshot,
    goDisconnect: snapshot, goForget: snapshot, goReconnect: snapshot, goConfirmPair: snapshot,
    goRejectPair: snapshot, goSetClipOn: snapshot, goSetClipShare: snapshot, goSetSettings: snapshot,
    goConnectByCode: snapshot, goAddFolder: snapshot, goRemoveFolder: snapshot, goSetFolderRW: snapshot,
    goJunkDelete: snapshot, goJunkClear: snapshot, goCheckUpdate: snapshot,
    goActivityHistory: () => clone(fake.history),
    goJunkDetail: () => clone(fake.detail),
    goLegalInfo: () => clone(fake.legal),
    goLegalGate: () => clone(fake.legal),
    goLegalText: (key) => '# ' + key + '\n\nSome **bold** text and a [link](https://example.invalid).\n\n- one\n- two\n',
  };
  const names = ['goCopyCode', 'goOpenURL', 'goJunkCopy', 'goJunkOpen', 'goSetStartup', 'goHide',
    'goUpdateFromDMG', 'goQuit', 'goRestart', 'goSetDemoMode', 'goLegalOpen', 'goLegalWithdraw',
    'goLegalGate', 'goLegalAccept', 'goLegalDecline'].concat(Object.keys(results));
  names.forEach((name) => {
    window[name] = (...args) => {
      fake.calls.push({ name, args: clone(args), at: performance.now() });
      if (fake.hold[name]) return new Promise(() => {});
      if (fake.fail[name]) return Promise.reject(new Error(fake.fail[name]));
      const r = results[name];
      return Promise.resolve(r ? r(...args) : undefined);
    };
  });
  window.__fake = fake;
})
