// Server Monitor: statistics with the bandwidth chart, log watch, current activity.
'use strict';

(() => {
  const { el, api, on, run, ask, prompt, toast, fmtBytes, fmtDuration } = QF;

  // --- Statistics ---------------------------------------------------------------------------------
  function chart(points, width = 640, height = 160) {
    const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.setAttribute('class', 'chart');
    svg.setAttribute('width', width);
    svg.setAttribute('height', height);
    svg.setAttribute('viewBox', '0 0 ' + width + ' ' + height);
    const ns = (tag, attrs) => {
      const e = document.createElementNS('http://www.w3.org/2000/svg', tag);
      for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
      return e;
    };
    const maxB = Math.max(1, ...points.map((p) => p.bps));
    const maxS = Math.max(1, ...points.map((p) => p.sessions));
    const n = Math.max(points.length, 2);
    const x = (i) => 40 + (i / (n - 1)) * (width - 50);
    const line = (f, max) => points.map((p, i) => (i ? 'L' : 'M') + x(i).toFixed(1) + ' ' + (height - 20 - (f(p) / max) * (height - 40)).toFixed(1)).join(' ');
    if (points.length) {
      svg.appendChild(ns('path', { class: 'bps', d: line((p) => p.bps, maxB) }));
      svg.appendChild(ns('path', { class: 'sessions', d: line((p) => p.sessions, maxS) }));
    }
    const label = (t, xx, yy) => { const e = ns('text', { x: xx, y: yy }); e.textContent = t; svg.appendChild(e); };
    label(fmtBytes(maxB) + '/s', 4, 14);
    label('bandwidth (blue), connections (orange, max ' + maxS + '), last ' + Math.round(points.length / 60) + ' min', 44, height - 4);
    return svg;
  }

  QF.page({
    id: 'statistics', top: 'Server Monitor', caption: 'Statistics',
    async render(box) {
      const table = el('table', { class: 'grid', id: 'stats-table' });
      const holder = el('div', { id: 'chart' });
      let points = (await api('GET', '/api/chart')).points;
      const draw = (s) => {
        const st = s.statistics;
        const rows = [
          ['//Connections'], ['Total', st.connections.total], ['Accepted', st.connections.accepted],
          ['Anonymous Users', st.connections.anonymous], ['Refused', st.connections.refused],
          ['//Bytes Transferred'], ['Downloaded', fmtBytes(st.bytes.downloaded)], ['Uploaded', fmtBytes(st.bytes.uploaded)],
          ['//Bytes Transferred since Reboot'], ['Connections', st.sinceStart.connections],
          ['Downloaded', fmtBytes(st.sinceStart.downloaded)], ['Uploaded', fmtBytes(st.sinceStart.uploaded)],
          ['Total Transferred Bytes', fmtBytes(st.sinceStart.total)], ['Last 24h Connections', st.sinceStart.last24hConnections],
          ['//General'], ['Max Simultaneous Connections', st.general.maxSimultaneous],
          ['Running Since', fmtDuration(st.general.uptimeSeconds)], ['Total Uptime', fmtDuration(st.general.totalUptimeSeconds)],
        ];
        table.replaceChildren(...rows.map(([k, v]) => (v === undefined
          ? el('tr', { class: 'section' }, el('th', { colspan: 2, text: k }))
          : el('tr', {}, el('td', { text: k }), el('td', { text: v })))));
        holder.replaceChildren(chart(points));
      };
      draw(await api('GET', '/api/state'));
      const off = on('stats', (s) => {
        points.push(s.point);
        if (points.length > 600) points = points.slice(-600);
        draw(s);
      });
      box.append(holder, el('div', { class: 'actions' }), table);
      this.leave = off;
    },
  });

  // --- Log Watch -----------------------------------------------------------------------------------
  QF.page({
    id: 'logwatch', top: 'Server Monitor', caption: 'Log Watch',
    async render(box) {
      const view = el('div', { class: 'logview', id: 'logview', tabindex: 0 });
      let paused = false, color = true, last = 0;
      const held = [];
      const add = (batch) => {
        const lines = Array.isArray(batch) ? batch : batch.lines;
        if (batch.skipped) lines.unshift({ seq: lines[0].seq - 1, color: 0, text: '(' + batch.skipped + ' lines not shown live: see the log file)' });
        if (paused) { held.push(...lines); if (held.length > 3000) held.splice(0, held.length - 3000); return; }
        const atEnd = view.scrollTop + view.clientHeight >= view.scrollHeight - 20;
        for (const l of lines) {
          if (l.seq <= last) continue;
          last = l.seq;
          const c = l.color >>> 0;
          const css = 'rgb(' + (c & 255) + ',' + ((c >> 8) & 255) + ',' + ((c >> 16) & 255) + ')';
          view.appendChild(el('div', { class: 'line', style: c ? { color: css } : null, text: l.text }));
        }
        while (view.childNodes.length > 3000) view.removeChild(view.firstChild);
        if (atEnd) view.scrollTop = view.scrollHeight;
      };
      const pause = el('button', { type: 'button', id: 'log-pause', text: 'Pause Updates', onclick: () => {
        paused = !paused;
        pause.textContent = paused ? 'Resume Updates' : 'Pause Updates';
        if (!paused) add(held.splice(0));
      } });
      const clear = el('button', { type: 'button', id: 'log-clear', text: 'Clear Log', onclick: () => view.replaceChildren() });
      const copy = el('button', { type: 'button', id: 'log-copy', text: 'Copy Selected Text', onclick: async () => {
        const t = String(window.getSelection()) || view.innerText;
        try { await navigator.clipboard.writeText(t); toast('Copied.'); } catch (e) { toast('The browser refused the clipboard.'); }
      } });
      const colorBox = el('input', { type: 'checkbox', id: 'log-color', checked: true, onchange: () => {
        color = colorBox.checked;
        view.classList.toggle('plain', !color);
      } });
      box.append(el('div', { class: 'actions' }, pause, clear, copy, el('label', {}, colorBox, ' Use Color (Slightly Slower)')), view);
      add((await api('GET', '/api/log?limit=500')).lines);
      this.leave = on('log', add);
    },
  });

  // --- Current Activity ----------------------------------------------------------------------------
  QF.page({
    id: 'activity', top: 'Server Monitor', caption: 'Current Activity',
    async render(box) {
      let selected = null;
      const body = el('tbody');
      const table = el('table', { class: 'grid', id: 'sessions' },
        el('thead', {}, el('tr', {}, ['ID', 'User', 'IP', 'State', 'Activity', 'Progress', 'Speed', 'Last Command'].map((h) => el('th', { text: h })))),
        body);
      const total = el('span', { id: 'sessions-total' });
      const draw = (page) => {
        total.textContent = page.total + ' session' + (page.total === 1 ? '' : 's') + (page.total > page.items.length ? ' (first ' + page.items.length + ' shown)' : '');
        body.replaceChildren(...page.items.map((s) => {
          const pct = s.percent >= 0 ? s.percent : null;
          return el('tr', { 'data-id': s.id, class: s.id === selected ? 'selected' : '', onclick: () => { selected = s.id; draw(page); } },
            el('td', { text: s.id }), el('td', { class: 'user', text: s.user }), el('td', { text: s.ip }),
            el('td', { text: s.state }), el('td', { text: s.action }),
            el('td', { class: 'progress', 'data-bytes': s.bytes },
              s.transferring ? [el('span', { class: 'bar' }, el('span', { style: { width: (pct === null ? 100 : pct) + '%' } })), ' ', fmtBytes(s.bytes)] : ''),
            el('td', { text: s.transferring ? fmtBytes(s.speed) + '/s' : '' }), el('td', { text: s.lastCommand }));
        }));
      };
      const need = () => { if (!selected) { toast('Select a session first.'); return false; } return true; };
      const act = (f) => () => run(async () => { await f(); draw(await api('GET', '/api/sessions?limit=200')); });
      const buttons = el('div', { class: 'actions' },
        el('button', { type: 'button', id: 'kick', text: 'Kick User...', onclick: act(async () => {
          if (!need() || !(await ask('Do you want to disconnect session ' + selected + '?'))) return;
          const ban = await ask('BAN-IP: Would you like to add this IP-Address to the BAN-LIST and refuse further connection attempts?');
          await api('POST', '/api/sessions/' + encodeURIComponent(selected) + '/kick', { ban });
        }) }),
        el('button', { type: 'button', id: 'mass-kick', text: 'Mass Kick...', onclick: act(async () => {
          if (await ask('Do you want to disconnect every session?')) await api('POST', '/api/sessions/kick-all');
        }) }),
        el('button', { type: 'button', id: 'stop-transfer', text: 'Stop Current Transfer', onclick: act(async () => {
          if (need()) await api('POST', '/api/sessions/' + encodeURIComponent(selected) + '/stop-transfer');
        }) }),
        el('button', { type: 'button', id: 'deny-ip', text: 'Deny IP Access', onclick: act(async () => {
          if (need() && (await ask('Add this session\'s address to the IP access list as a deny rule?')))
            await api('POST', '/api/sessions/' + encodeURIComponent(selected) + '/deny');
        }) }),
        el('button', { type: 'button', id: 'credit', text: 'Give / Take Credit', onclick: act(async () => {
          if (!need()) return;
          const v = await prompt('Credit for ' + selected + ' (negative takes credit back):', [{ name: 'amount', label: 'Amount', type: 'number' }]);
          if (v && Number(v.amount)) toast((await api('POST', '/api/sessions/' + encodeURIComponent(selected) + '/credit', { amount: Math.trunc(Number(v.amount)) })).message);
        }) }),
        el('button', { type: 'button', id: 'send-message', text: 'Send Message', onclick: act(async () => {
          const v = await prompt(selected ? 'Message to ' + selected + ':' : 'Message to every connected user:', [{ name: 'text', label: 'Message' }]);
          if (v && v.text) await api('POST', '/api/sessions/message', selected ? { ids: [selected], text: v.text } : { text: v.text });
        }) }),
        total);
      box.append(buttons, table);
      draw(await api('GET', '/api/sessions?limit=200'));
      this.leave = on('activity', draw);
    },
  });
})();

// Transfer summaries, user watch and user chat.
(() => {
  const { el, api, on, run, ask, prompt, toast, fmtBytes } = QF;
  const when = (t) => (t ? new Date(t * 1000).toLocaleString() : '');

  function summaryPage(id, caption, list) {
    QF.page({
      id, top: 'Server Monitor', caption,
      async render(box) {
        let offset = 0, order = 'date';
        const body = el('tbody');
        const info = el('span', { class: 'hint' });
        const head = [['File', 'name'], [list === 'downloads' ? 'Hits' : 'Size', 'hits'], ['User', 'user'], ['Date', 'date']];
        const table = el('table', { class: 'grid', id: id + '-table' }, el('thead', {}, el('tr', {}, head.map(([h, key]) =>
          el('th', { text: h, class: 'sortable', onclick: () => { order = order === key ? (key === 'date' || key === 'hits' ? key + '-up' : key + '-down') : key; offset = 0; load(); } })))), body);
        const load = () => run(async () => {
          let r;
          try {
            r = await api('GET', '/api/summary/' + list + '?order=' + order + '&offset=' + offset + '&limit=100');
          } catch (e) {
            if (e.status !== 409) throw e;
            box.replaceChildren(el('p', { class: 'hint', text: e.message }), el('button', { type: 'button', text: 'Start Tracking', onclick: () => run(async () => {
              await api('POST', '/api/summary/' + list + '/tracking', { on: true });
              QF.go(id);
              location.reload();
            }) }));
            return;
          }
          info.textContent = r.total + ' record' + (r.total === 1 ? '' : 's') + (r.total > 100 ? ', ' + (offset + 1) + '-' + Math.min(r.total, offset + 100) : '');
          body.replaceChildren(...r.items.map((x) => el('tr', {}, el('td', { text: x.file }),
            el('td', { text: list === 'downloads' ? x.count : fmtBytes(x.count) }), el('td', { text: x.user }), el('td', { text: when(x.date) }))));
        });
        box.append(el('div', { class: 'actions' },
          el('button', { type: 'button', text: 'Previous', onclick: () => { offset = Math.max(0, offset - 100); load(); } }),
          el('button', { type: 'button', text: 'Next', onclick: () => { offset += 100; load(); } }),
          el('button', { type: 'button', id: id + '-clear', text: 'Clear List', onclick: () => run(async () => {
            if (await ask('Do you want to clear the ' + caption + '?')) { await api('POST', '/api/summary/' + list + '/clear'); load(); }
          }) }),
          el('button', { type: 'button', text: 'Stop Tracking', onclick: () => run(async () => {
            if (await ask('Stop tracking ' + list + '?')) { await api('POST', '/api/summary/' + list + '/tracking', { on: false }); load(); }
          }) }),
          info), table);
        load();
      },
    });
  }
  summaryPage('downloads', 'Download Summary', 'downloads');
  summaryPage('uploads', 'Upload Summary', 'uploads');

  // The log lines of one session, live.
  QF.page({
    id: 'userwatch', top: 'Server Monitor', caption: 'User Watch',
    async render(box, args) {
      const pick = el('select', { id: 'watch-session' });
      const view = el('div', { class: 'logview', id: 'watch-log' });
      const sessions = (await api('GET', '/api/sessions?limit=500')).items;
      pick.replaceChildren(el('option', { value: '', text: '(choose a session)' }),
        ...sessions.map((s) => el('option', { value: s.id, text: s.id + ' ' + s.user + ' ' + s.ip, selected: s.id === args })));
      const add = (batch) => {
        const lines = Array.isArray(batch) ? batch : batch.lines;
        const id = pick.value;
        if (!id) return;
        for (const l of lines) if (l.text.includes(id)) view.appendChild(el('div', { text: l.text }));
        view.scrollTop = view.scrollHeight;
      };
      pick.addEventListener('change', () => run(async () => {
        view.replaceChildren();
        add((await api('GET', '/api/log?limit=2000')).lines);
      }));
      box.append(el('div', { class: 'actions' }, pick), view);
      if (args) add((await api('GET', '/api/log?limit=2000')).lines);
      this.leave = on('log', add);
    },
  });

  QF.page({
    id: 'chat', top: 'Server Monitor', caption: 'User Chat',
    async render(box) {
      const list = el('div', { class: 'logview', id: 'chat-messages' });
      const text = el('input', { id: 'chat-text', placeholder: 'Message to the selected users (all when none is selected)', size: 60 });
      const who = el('select', { id: 'chat-to', multiple: true, size: 4 });
      const sessions = (await api('GET', '/api/sessions?limit=500')).items.filter((s) => s.user !== 'Not Logged In ...');
      who.replaceChildren(...sessions.map((s) => el('option', { value: s.id, text: s.id + ' ' + s.user })));
      const show = (m) => {
        list.appendChild(el('div', {}, el('b', { text: new Date(m.time * 1000).toLocaleTimeString() + ' ' + m.from + ': ' }), m.text));
        list.scrollTop = list.scrollHeight;
      };
      (await api('GET', '/api/chat')).messages.forEach(show);
      const send = el('button', { type: 'button', id: 'chat-send', class: 'primary', text: 'Send', onclick: () => run(async () => {
        if (!text.value) return;
        const ids = [...who.selectedOptions].map((o) => o.value);
        const r = await api('POST', '/api/sessions/message', ids.length ? { ids, text: text.value } : { text: text.value });
        show({ time: Date.now() / 1000, from: 'Administrator', text: text.value });
        toast('Sent to ' + r.sent + ' user' + (r.sent === 1 ? '' : 's') + '.');
        text.value = '';
      }) });
      box.append(el('div', { class: 'chat' }, list, el('div', { class: 'actions' }, who, text, send)));
      this.leave = on('chat', show);
    },
  });
})();
