// The legal reader and the Legal panel. The page passes only document keys to the app, never
// addresses, and a document's links show as text, so nothing in a document can navigate.
(function () {
  'use strict';

  const esc = (s) => String(s == null ? '' : s).replace(/[&<>"']/g,
    (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

  function callBinding(name, ...args) {
    const fn = window[name];
    if (typeof fn !== 'function') return Promise.reject(new Error(name + ' is not available'));
    try { return Promise.resolve(fn(...args)); } catch (e) { return Promise.reject(e); }
  }

  function inline(s) {
    return s
      .replace(/`([^`]+)`/g, '<code>$1</code>')
      .replace(/\[([^\]]+)\]\([^)]*\)/g, '$1')
      .replace(/&lt;(https?:[^&\s]+)&gt;/g, '$1')
      .replace(/\*\*([^*]+)\*\*/g, '<b>$1</b>')
      .replace(/\*([^*]+)\*/g, '<i>$1</i>');
  }

  // A small Markdown subset: headings, quotes, lists, pipe tables, rules, code, bold, italic.
  function markdown(text) {
    const out = [];
    let list = '';
    let table = false;
    const close = () => {
      if (list) { out.push('</' + list + '>'); list = ''; }
      if (table) { out.push('</table>'); table = false; }
    };
    esc(text).split('\n').forEach((raw) => {
      const l = raw.trim();
      let m;
      if (!l) { close(); return; }
      if (/^(-{3,}|\*{3,})$/.test(l)) { close(); out.push('<hr>'); return; }
      if ((m = /^(#{1,6})\s+(.*)$/.exec(l))) {
        close();
        const n = Math.min(4, m[1].length + 1);
        out.push('<h' + n + '>' + inline(m[2]) + '</h' + n + '>');
        return;
      }
      if (l.startsWith('|')) {
        if (/^\|?[\s:|-]+\|?$/.test(l)) return;
        if (!table) { close(); out.push('<table>'); table = true; }
        out.push('<tr>' + l.replace(/^\||\|$/g, '').split('|').map((c) => '<td>' + inline(c.trim()) + '</td>').join('') + '</tr>');
        return;
      }
      if ((m = /^&gt;\s?(.*)$/.exec(l))) { close(); out.push('<blockquote>' + inline(m[1]) + '</blockquote>'); return; }
      if ((m = /^([-*+]|\d+\.)\s+(.*)$/.exec(l))) {
        const kind = /\d/.test(m[1]) ? 'ol' : 'ul';
        if (list !== kind) { close(); out.push('<' + kind + '>'); list = kind; }
        out.push('<li>' + inline(m[2]) + '</li>');
        return;
      }
      close();
      out.push('<p>' + inline(l) + '</p>');
    });
    close();
    return out.join('\n');
  }

  const stack = []; // open legal modals, topmost last

  function modal(title, bodyHtml, buttons) {
    const ov = document.createElement('div');
    ov.className = 'lg-overlay';
    ov.innerHTML = '<div class="lg-modal" role="dialog"><header>' + esc(title) + '</header><div class="lg-body">' + bodyHtml +
      '</div><footer></footer></div>';
    const foot = ov.querySelector('footer');
    buttons.forEach(([label, fn, primary]) => {
      const b = document.createElement('button');
      b.className = 'btn' + (primary ? ' primary' : '');
      b.textContent = label;
      b.onclick = () => fn(b);
      foot.appendChild(b);
    });
    document.body.appendChild(ov);
    stack.push(ov);
    return ov;
  }
  function closeTop() {
    const ov = stack.pop();
    if (!ov) return false;
    ov.remove();
    return true;
  }
  function closeOne(ov) {
    const k = stack.indexOf(ov);
    if (k >= 0) stack.splice(k, 1);
    ov.remove();
  }

  function openWeb(key) { callBinding('goLegalOpen', key).catch(() => {}); }

  function showReader(doc) {
    const ov = modal(doc.label, '<p class="muted">Loading…</p>', [
      ['Open on the web', () => openWeb(doc.key)],
      ['Done', () => closeOne(ov), true],
    ]);
    callBinding('goLegalText', doc.key).then((t) => t, () => '').then((text) => {
      ov.querySelector('.lg-body').innerHTML = text
        ? markdown(String(text))
        : '<p>This document isn’t included in this copy of OV Pylon. Use “Open on the web” to read it.</p>';
    });
  }

  function docRows(docs) {
    return (docs || []).map((d, k) =>
      '<div class="lg-row"><span class="lg-name">' + esc(d.label) +
      (d.changed ? '<span class="lg-tag">Updated' + (d.previous ? ' — you agreed to ' + esc(d.previous) : '') + '</span>'
        : !d.required ? '<span class="lg-tag muted">For your information</span>' : '') +
      '<div class="muted small">' + (d.version ? 'Version ' + esc(d.version) : '') + '</div></span>' +
      '<button class="btn small" data-lg-read="' + k + '">Read</button>' +
      '<button class="btn small" data-lg-web="' + k + '">Open on the web</button></div>').join('');
  }
  function wireRows(root, docs) {
    root.querySelectorAll('[data-lg-read]').forEach((b) => { b.onclick = () => showReader(docs[Number(b.dataset.lgRead)]); });
    root.querySelectorAll('[data-lg-web]').forEach((b) => { b.onclick = () => openWeb(docs[Number(b.dataset.lgWeb)].key); });
  }
  function longDate(rfc) {
    const d = new Date(rfc);
    return isNaN(d) ? '' : d.toLocaleDateString(undefined, { year: 'numeric', month: 'long', day: 'numeric' });
  }
  function statusLine(st) {
    const date = st.acceptedAt ? longDate(st.acceptedAt) : '';
    if (st.basis === 'orvella') return 'You agreed to these in Orvella on this Mac' + (date ? ' on ' + date : '') + '.';
    return date ? 'You agreed to these on ' + date + '.' : '';
  }

  function showPanel() {
    const ov = modal('Legal', '<p class="muted">Loading…</p>', [['Done', () => closeOne(ov), true]]);
    callBinding('goLegalInfo').then((st) => {
      st = typeof st === 'string' ? JSON.parse(st) : (st || {});
      const body = ov.querySelector('.lg-body');
      body.innerHTML = '<div class="lg-status">' + esc(statusLine(st)) + '</div>' + docRows(st.docs) +
        '<div class="actions"><button class="btn danger" data-lg-withdraw>Withdraw my agreement…</button></div><div data-lg-confirm></div>';
      wireRows(body, st.docs || []);
      body.querySelector('[data-lg-withdraw]').onclick = () => {
        const box = body.querySelector('[data-lg-confirm]');
        box.className = 'lg-confirm';
        box.innerHTML = '<p>OV Pylon will disconnect from your devices and quit. Your folders, settings and paired devices stay on this computer. ' +
          'Next time you open it, it will ask you to agree again before it connects to anything.</p>' +
          '<div class="actions"><button class="btn" data-no>Cancel</button><button class="btn primary" data-yes>Withdraw and quit</button></div>';
        box.querySelector('[data-no]').onclick = () => { box.className = ''; box.innerHTML = ''; };
        box.querySelector('[data-yes]').onclick = () => callBinding('goLegalWithdraw').catch((e) => {
          const msg = (e && e.message) || 'Couldn’t save that.';
          if (typeof window.ovToast === 'function') window.ovToast(msg);
        });
      };
    }, () => {
      ov.querySelector('.lg-body').innerHTML = '<p>The legal documents couldn’t be loaded.</p>';
    });
  }

  window.ovShowLegal = showPanel;
  window.ovLegalEscape = closeTop;
  window.ovLegal = { markdown, docRows, wireRows, showReader, call: callBinding, esc };
})();
