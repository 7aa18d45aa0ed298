// The console's core: calls to the server's JSON API, the page registry and
// navigation, the live event stream, dialogs, and a DOM helper that only
// ever sets text (values from outside — account names, file names, log
// lines — are never parsed as HTML).
'use strict';

const QF = (() => {
  const state = { csrf: '', me: '', pages: [], current: null, stream: null, handlers: {}, topics: new Set() };

  // el('tr', {class: 'x', onclick: f}, child, 'text', ...): children are nodes or text.
  function el(tag, attrs, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k.startsWith('on') && typeof v === 'function') e.addEventListener(k.slice(2), v);
      else if (k === 'class') e.className = v;
      else if (k === 'style') Object.assign(e.style, v);  // through the CSSOM: the policy forbids style attributes
      else if (k === 'text') e.textContent = String(v);
      else if (k in e && typeof v !== 'string') e[k] = v;
      else e.setAttribute(k, v === true ? '' : String(v));
    }
    for (const c of children.flat(Infinity)) {
      if (c === undefined || c === null || c === false) continue;
      e.appendChild(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return e;
  }

  class ApiError extends Error {
    constructor(status, message, body) { super(message); this.status = status; this.body = body; }
  }

  async function api(method, path, body) {
    const opts = { method, headers: {}, credentials: 'same-origin' };
    if (method !== 'GET' && method !== 'HEAD') opts.headers['X-CSRF-Token'] = state.csrf;
    if (body !== undefined) {
      if (body instanceof Blob || typeof body === 'string') {
        opts.body = body;
        opts.headers['Content-Type'] = 'application/octet-stream';
      } else {
        opts.body = JSON.stringify(body);
        opts.headers['Content-Type'] = 'application/json';
      }
    }
    const r = await fetch(path, opts);
    const text = await r.text();
    let data = null;
    try { data = text ? JSON.parse(text) : null; } catch (e) { data = text; }
    if (r.status === 401 && path !== '/api/login') { showLogin(); throw new ApiError(401, 'not logged in', data); }
    if (!r.ok) throw new ApiError(r.status, (data && data.error) || r.statusText, data);
    return data;
  }

  // --- dialogs ---------------------------------------------------------------------------------
  function dialog(text, buttons, extra) {
    return new Promise((resolve) => {
      const m = document.getElementById('modal');
      document.getElementById('modal-text').textContent = text;
      const ex = document.getElementById('modal-extra');
      ex.replaceChildren(...(extra ? [extra] : []));
      const bar = document.getElementById('modal-buttons');
      bar.replaceChildren(...buttons.map((b) => el('button', {
        type: 'button', class: b.class || '', text: b.label,
        onclick: () => { m.hidden = true; resolve(b.value); },
      })));
      m.hidden = false;
      const first = bar.querySelector('button');
      if (first) first.focus();
    });
  }
  const ask = (q, yes = 'Yes', no = 'No') =>
    dialog(q, [{ label: yes, value: true, class: 'primary' }, { label: no, value: false }]);
  const inform = (t) => dialog(t, [{ label: 'OK', value: true, class: 'primary' }]);
  async function prompt(q, fields) {
    const inputs = fields.map((f) => el('input', { name: f.name, type: f.type || 'text', value: f.value || '', placeholder: f.label }));
    const box = el('div', { class: 'form' }, fields.map((f, i) => [el('label', { text: f.label }), inputs[i]]));
    const ok = await dialog(q, [{ label: 'OK', value: true, class: 'primary' }, { label: 'Cancel', value: false }], box);
    if (!ok) return null;
    const out = {};
    fields.forEach((f, i) => { out[f.name] = inputs[i].value; });
    return out;
  }
  let toastTimer = 0;
  function toast(t) {
    const e = document.getElementById('toast');
    e.textContent = t;
    e.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { e.hidden = true; }, 3500);
  }
  async function run(f) {
    try { return await f(); } catch (e) { if (e.status !== 401) await inform('Error: ' + e.message); return undefined; }
  }

  // --- pages and navigation -------------------------------------------------------------------
  const TOP = ['Management', 'Server Monitor', 'User Manager', 'Group Manager'];
  // page: { id, top, caption, parent (a sub-page's page id, optional), render(container, args), leave() }
  function page(p) { state.pages.push(p); }
  function pageById(id) { return state.pages.find((p) => p.id === id); }

  function go(id, args) { location.hash = '#/' + id + (args ? '/' + encodeURIComponent(args) : ''); }

  function route() {
    if (!state.csrf) return;
    const m = /^#\/([^/]+)(?:\/(.*))?$/.exec(location.hash || '');
    let p = m && pageById(m[1]);
    const args = m && m[2] ? decodeURIComponent(m[2]) : '';
    if (!p) p = pageById('activity') || state.pages[0];
    if (state.current && state.current.leave) state.current.leave();
    state.current = p;
    if (p.id === 'chat' && state.unreadChat) { state.unreadChat = false; if (state.last) drawFrame(state.last); }
    drawTabs(p);
    document.getElementById('crumb').textContent = p.top + ' / ' + (p.parent ? pageById(p.parent).caption + ' / ' : '') + p.caption;
    const box = document.getElementById('page');
    box.replaceChildren();
    run(() => p.render(box, args));
  }

  function drawTabs(p) {
    document.getElementById('top-tabs').replaceChildren(...TOP.map((t) => {
      const first = state.pages.find((x) => x.top === t);
      return el('a', { href: first ? '#/' + first.id : '#', class: t === p.top ? 'active' : '', text: t });
    }));
    document.getElementById('sub-tabs').replaceChildren(...state.pages.filter((x) => x.top === p.top && !x.hidden).map((x) =>
      el('a', { href: '#/' + x.id, class: (x === p ? 'active' : '') + (x.parent ? ' sub2' : ''), text: x.caption })));
  }

  // --- live events ---------------------------------------------------------------------------------
  // on('log', f): f(data) for every event of the topic while subscribed; returns the unsubscriber.
  function on(topic, f) {
    (state.handlers[topic] = state.handlers[topic] || new Set()).add(f);
    if (!state.topics.has(topic)) { state.topics.add(topic); openStream(); }
    return () => state.handlers[topic].delete(f);
  }
  function openStream() {
    if (state.stream) state.stream.close();
    if (!state.csrf) return;
    const s = new EventSource('/api/stream?topics=' + [...state.topics].join(','));
    for (const t of state.topics)
      s.addEventListener(t, (ev) => {
        const data = JSON.parse(ev.data);
        for (const f of state.handlers[t] || []) f(data);
      });
    state.stream = s;
  }

  // --- frame: status bar and info panel ----------------------------------------------------------
  function fmtBytes(n) {
    const u = ['B', 'KB', 'MB', 'GB', 'TB'];
    let i = 0;
    n = Number(n) || 0;
    while (n >= 1024 && i < u.length - 1) { n /= 1024; i++; }
    return (i ? n.toFixed(1) : String(Math.round(n))) + ' ' + u[i];
  }
  function fmtDuration(s) {
    s = Math.floor(Number(s) || 0);
    const w = Math.floor(s / 604800), d = Math.floor(s % 604800 / 86400);
    const p2 = (x) => String(x).padStart(2, '0');
    return p2(w) + 'w' + p2(d) + 'd' + p2(Math.floor(s % 86400 / 3600)) + ':' + p2(Math.floor(s % 3600 / 60)) + ':' + p2(s % 60);
  }
  const INFO_ROWS = [
    ['//IP Information'], ['Listening IP', (s) => s.info.listeningIP, 'settings-general'],
    ['Listening Port', (s) => s.info.listeningPort, 'settings-general'],
    ['External IP', (s) => s.info.externalIP, 'settings-nat'], ['Default Gateway', (s) => s.info.defaultGateway, 'settings-nat'],
    ['//Firewall/Passive-Mode Information'], ['Enabled', (s) => s.info.passiveEnabled, 'settings-nat'],
    ['Public IP', (s) => s.info.publicIP, 'settings-nat'], ['Data-Port Start', (s) => s.info.dataPortStart, 'settings-nat'],
    ['Data-Port End', (s) => s.info.dataPortEnd, 'settings-nat'],
    ['//Server Status'], ['Active', (s) => (s.active ? 'YES' : 'NO')], ['Open', (s) => (s.open ? 'YES' : 'NO')],
    ['//Current Activity'], ['Clients', (s) => s.clients, 'activity'],
    ['Max Users', (s) => (s.maxUsers || 'N/A'), 'settings-general'], ['Avg Speed', (s) => fmtBytes(s.averageSpeed) + '/s'],
  ];
  function drawFrame(s) {
    state.last = s;
    const rows = INFO_ROWS.map(([label, f, target]) => {
      if (!f) return el('tr', { class: 'section' }, el('td', { colspan: 2, text: label }));
      let v = 'N/A';
      try { const x = f(s); if (x !== undefined && x !== null && x !== '') v = x; } catch (e) { /* N/A */ }
      return el('tr', { class: 'row', ondblclick: () => target && pageById(target) && go(target) },
        el('td', { text: label }), el('td', { text: v }));
    });
    document.getElementById('info-table').replaceChildren(...rows);
    document.getElementById('status').replaceChildren(...[
      el('span', { id: 'st-clients', text: s.clients + ' client' + (s.clients === 1 ? '' : 's') }),
      el('span', { id: 'st-state', text: s.state }),
      el('span', { text: 'Avg ' + fmtBytes(s.averageSpeed) + '/s' }),
      el('span', { text: s.info.listeningIP + ':' + s.info.listeningPort }),
      state.unreadChat ? el('a', { id: 'st-chat', href: '#/chat', text: '\u2709 message waiting' }) : null,
    ].filter(Boolean));
    document.getElementById('tb-online').textContent = s.active ? 'Server ON' : 'Server OFF';
    document.getElementById('tb-open').textContent = s.open ? 'Accepting' : 'Closed';
    document.title = 'Quillfort FTP Server' + (s.clients ? ': ' + s.clients + ' ftp-client' + (s.clients > 1 ? 's' : '') + ' using ' + fmtBytes(s.averageSpeed) + '/s' : '');
  }

  // --- login -----------------------------------------------------------------------------------------
  function showLogin() {
    state.csrf = '';
    if (state.stream) { state.stream.close(); state.stream = null; }
    document.getElementById('app').hidden = true;
    document.getElementById('login').hidden = false;
    document.getElementById('login-name').focus();
  }
  async function enter(me) {
    state.csrf = me.csrf;
    state.me = me.name;
    document.getElementById('who').textContent = me.name;
    document.getElementById('login').hidden = true;
    document.getElementById('app').hidden = false;
    drawFrame(await api('GET', '/api/state'));
    on('stats', drawFrame);
    on('chat', () => {
      if (state.current && state.current.id === 'chat') return;
      state.unreadChat = true;
      if (state.last) drawFrame(state.last);
    });
    openStream();
    route();
  }
  async function start() {
    document.getElementById('login-form').addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const err = document.getElementById('login-error');
      err.textContent = '';
      const button = document.getElementById('login-button');
      button.disabled = true;
      try {
        const me = await api('POST', '/api/login', {
          name: document.getElementById('login-name').value,
          password: document.getElementById('login-password').value,
        });
        document.getElementById('login-password').value = '';
        await enter(me);
      } catch (e) {
        err.textContent = e.status === 401 ? 'Wrong name or password.' : e.message;
      } finally {
        button.disabled = false;
      }
    });
    document.getElementById('logout').addEventListener('click', async () => {
      await api('POST', '/api/logout').catch(() => {});
      showLogin();
    });
    document.getElementById('tb-online').addEventListener('click', () => run(async () => {
      const s = state.last || {};
      if (s.active && s.clients > 0) {
        const answer = await dialog('WARNING: There are currently ' + s.clients + ' users connected to the server. Do you really want to stop the server ?', [
          { label: 'Yes', value: 'now', class: 'danger' }, { label: 'Not just yet', value: 'wait' },
          { label: 'Soon', value: 'idle' }, { label: 'Cancel', value: '' }]);
        if (!answer) return;
        await api('POST', '/api/server', { action: 'offline', answer });
      } else {
        await api('POST', '/api/server', { action: s.active ? 'offline' : 'online' });
      }
      drawFrame(await api('GET', '/api/state'));
    }));
    document.getElementById('tb-open').addEventListener('click', () => run(async () => {
      const s = state.last || {};
      const q = s.open ? 'Do you want to close the server to new connections? Connected users stay.' : 'Do you want to open the server to new connections?';
      if (!(await ask(q))) return;
      await api('POST', '/api/server', { action: s.open ? 'close' : 'open' });
      drawFrame(await api('GET', '/api/state'));
    }));
    window.addEventListener('hashchange', route);
    try {
      const me = await api('GET', '/api/me');
      await enter(me);
    } catch (e) {
      showLogin();
    }
  }

  return { el, api, ask, inform, prompt, dialog, toast, run, page, go, on, fmtBytes, fmtDuration, start, state, pageById, ApiError };
})();
