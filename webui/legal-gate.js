// The first-start gate: the documents to agree to before OV Pylon connects to anything.
(function () {
  'use strict';
  const L = window.ovLegal;
  const $ = (s) => document.querySelector(s);
  const MAX_TRIES = 50;
  const RETRY_MS = 200;

  function applyTheme(a) { document.documentElement.setAttribute('data-theme', a || 'auto'); }

  function show(info) {
    applyTheme(info.appearance);
    const changed = (info.docs || []).filter((d) => d.changed).map((d) => d.label);
    if (info.reason === 'changed' && changed.length) {
      $('#gate-title').textContent = 'We\'ve updated our terms';
      $('#gate-lead').textContent = 'The ' + changed.join(' and ') + (changed.length === 1 ? ' has' : ' have') +
        ' changed since you last agreed. Please read and agree to keep using OV Pylon.';
    } else {
      $('#gate-title').textContent = 'Before you start';
      $('#gate-lead').textContent = 'OV Pylon connects this computer directly to your other devices to share folders and your clipboard. ' +
        'Please read and agree to the Terms of Service, the Privacy Policy and the Disclaimer first.';
    }
    const rows = $('#gate-docs');
    rows.innerHTML = L.docRows(info.docs);
    L.wireRows(rows, info.docs || []);
    $('#gate-agree').disabled = false;
  }

  function load(tries) {
    L.call('goLegalGate').then((info) => show(typeof info === 'string' ? JSON.parse(info) : info), () => {
      if (tries + 1 < MAX_TRIES) { setTimeout(() => load(tries + 1), RETRY_MS); return; }
      $('#gate-error').textContent = 'OV Pylon couldn\'t load its Terms of Service, Privacy Policy and Disclaimer. Please quit and open OV Pylon again.';
    });
  }

  document.addEventListener('DOMContentLoaded', () => {
    const agree = $('#gate-agree');
    agree.onclick = () => {
      agree.disabled = true;
      agree.textContent = 'Starting…';
      $('#gate-error').textContent = '';
      L.call('goLegalAccept').catch((e) => {
        $('#gate-error').textContent = (e && e.message) || String(e);
        agree.textContent = 'I agree';
        agree.disabled = false;
      });
    };
    $('#gate-quit').onclick = () => L.call('goLegalDecline').catch(() => {});
    document.addEventListener('keydown', (e) => { if (e.key === 'Escape') window.ovLegalEscape(); });
    load(0);
  });
})();
